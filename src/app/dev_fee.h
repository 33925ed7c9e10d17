#pragma once
// The developer fee: of every 3600-second cycle, the last 36 seconds mine to the
// built-in developer address and the rest to the user's address.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace brenlow {

inline constexpr std::string_view kDevFeeAddress =
    "quarn:94erjctz5zyhlc308euqs0vtkx0zxu09neql94crmelmz7vehss7hldrt73yx";

class DevFee {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kDevSpan{36};
  static constexpr std::chrono::seconds kUserSpan{3564};

  // The cycle starts at the clock's current reading; tests hand in a clock of their own.
  explicit DevFee(std::string user_address, Now now = &Clock::now);

  struct Choice {
    std::string address;
    Clock::duration wait;  // until the next boundary of the schedule
  };

  // The address for the next client run and the time to the next switch.
  Choice current_address();

  bool in_dev() const noexcept { return in_dev_; }
  const std::string& user_address() const noexcept { return user_address_; }

 private:
  Clock::duration elapsed() const;

  std::string user_address_;
  Now now_;
  Clock::time_point start_;
  bool in_dev_ = false;
};

}  // namespace brenlow
