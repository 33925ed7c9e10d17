#pragma once
// JSON for the pool protocol. Lines are read strictly into JsonNode trees, which keep
// members in input order with duplicates (the typed reading must see them), and turned
// into JsonValue (keys sorted, the last duplicate wins) where a line carries arbitrary JSON.
#include "common/utf8.h"
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace brenlow {

// Deepest nesting of arrays and objects a line may have; the outermost counts as one.
inline constexpr std::size_t kMaxJsonDepth = 127;

struct JsonNode {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;  // input order, duplicates kept

  bool is_object() const noexcept { return kind == Kind::Object; }
  bool is_array() const noexcept { return kind == Kind::Array; }
  bool is_string() const noexcept { return kind == Kind::String; }
  // An integer written without fraction or exponent that is not negative.
  bool is_non_negative_integer() const noexcept {
    return kind == Kind::Unsigned || (kind == Kind::Signed && signed_value >= 0);
  }
  std::uint64_t as_non_negative_integer() const noexcept {
    return kind == Kind::Unsigned ? unsigned_value : static_cast<std::uint64_t>(signed_value);
  }
  // The member's value as a generic reading sees it (the last of duplicates); nullptr
  // when absent or when this is not an object.
  const JsonNode* member(std::string_view key) const noexcept;
};

// Reads `text` as one JSON value with nothing but JSON white space around it, nesting at
// most kMaxJsonDepth deep. The error text names the problem and, where known, ends with
// " at line L column C".
Result<JsonNode> read_json(std::string_view text);

// An owned dynamic JSON value (object keys sorted in byte order). Copies are deep.
class JsonValue {
 public:
  JsonValue();  // null
  explicit JsonValue(const nlohmann::json& value);
  explicit JsonValue(const JsonNode& node);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  // A moved-from value reads as null.
  const nlohmann::json& get() const noexcept;
  // Compact JSON text.
  std::string dump() const;
  // Null, Bool(true), Number(5), String("x"), Array [..], Object {"k": ..}.
  std::string debug_text() const;
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::json> value_;
};

// A text between double quotes with the escapes a debug text uses.
std::string debug_quote(std::string_view text);

}  // namespace brenlow
