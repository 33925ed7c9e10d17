/*
 * Chooses the address for the next client run from the time since start_, and how long that choice
 * holds. The schedule moves on only when current_address is called.
 */
#include "app/dev_fee.h"

#include <utility>

#include "common/log.h"

namespace brenlow {

DevFee::DevFee(std::string user_address, Now now)
    : user_address_(std::move(user_address)), now_(std::move(now)), start_(now_()) {}

DevFee::Clock::duration DevFee::elapsed() const {
  const auto e = now_() - start_;
  return e < Clock::duration::zero() ? Clock::duration::zero() : e;
}

DevFee::Choice DevFee::current_address() {
  Choice choice;
  const auto e = elapsed();
  // A late call starts the new cycle at the present moment: at 3700 s the user gets a full 3564 s
  // again.
  if (e >= kUserSpan + kDevSpan) {
    start_ = now_();
    in_dev_ = false;
    choice.address = user_address_;
  } else if (e >= kUserSpan) {
    if (!in_dev_) {
      log::debug(targets::dev_fee, "Address switch");
      in_dev_ = true;
    }
    choice.address = std::string(kDevFeeAddress);
  } else {
    choice.address = user_address_;
  }
  // A second reading, after a possible new start.
  const auto e2 = elapsed();
  if (e2 < kUserSpan) {
    choice.wait = kUserSpan - e2;
  } else if (e2 < kUserSpan + kDevSpan) {
    // At 3570 s the wait is 3600 - 3570 = 30 s.
    choice.wait = kUserSpan + kDevSpan - e2;
  } else {
    choice.wait = Clock::duration::zero();
  }
  return choice;
}

}  // namespace brenlow
