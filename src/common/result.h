#pragma once
// A value or an error carrying a message text. Fallible operations return this
// instead of throwing, so errors cross threads and coroutines as plain values.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace brenlow {

struct Error {
  std::string message;
  // The error's own debug text where it is not simply the quoted message (a pool codec
  // error, for one); empty otherwise.
  std::string debug;
  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& text() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  // Optional so that error types without a default value (one carrying a value
  // handed back, say) work too.
  std::optional<E> err_;
};

using Status = Result<void>;

}  // namespace brenlow
