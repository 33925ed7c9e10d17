/*
 * Turns a Unix time into date text with integer arithmetic: the offset is added, the sum is split
 * into days and seconds of the day, and the day count becomes a civil date. The C library is asked
 * only for the current offset.
 */
#include "miner/local_time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace brenlow {

std::int32_t local_utc_offset_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) return 0;
  constexpr long kLimit = 25 * 3600 + 59 * 60 + 59;
  if (local.tm_gmtoff > kLimit || local.tm_gmtoff < -kLimit) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Result<std::string> format_local_datetime(std::int64_t unix_seconds, std::int32_t utc_offset_seconds) {
  // No 32-bit offset brings a time from beyond this margin into range, and within it
  // the sum cannot overflow. (A local offset may reach 25:59:59, more than a day.)
  constexpr std::int64_t kMargin = std::int64_t{1} << 31;
  if (unix_seconds < kMinShownUnixSeconds - kMargin || unix_seconds > kMaxShownUnixSeconds + kMargin) {
    return Error("time out of range");
  }
  const std::int64_t t = unix_seconds + utc_offset_seconds;
  if (t < kMinShownUnixSeconds || t > kMaxShownUnixSeconds) return Error("time out of range");

  // Civil date from a day count (proleptic Gregorian calendar).
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  // Division truncates toward zero, so times before 1970 need a step down: t = -1 gives day 0 and
  // second -1, corrected to day -1 and 86399, which is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Counts days from 0000-03-01, so that a leap day ends its year. Day 0 gives z 719468, era 4,
  // doe 135080, yoe 369, doy 306 and mp 10: January 1, and 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  // The sign is written separately because the width would include it: -1 must give "-0001", not
  // "-001".
  const std::string year_text = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year_text, month, day, secs / 3600,
                     (secs / 60) % 60, secs % 60);
}

}  // namespace brenlow
