#pragma once
// Dates shown to the user: year-month-day hour:minute:second in the local UTC offset.
#include <cstdint>
#include <string>

#include "common/result.h"

namespace brenlow {

// Seconds since the Unix epoch of -9999-01-01 00:00:00 and 9999-12-31 23:59:59 UTC:
// the range of times that can be shown.
inline constexpr std::int64_t kMinShownUnixSeconds = -377705116800;
inline constexpr std::int64_t kMaxShownUnixSeconds = 253402300799;

// The local UTC offset at the current time, from the C library's local-time
// conversion; 0 (UTC) when that fails or gives more than 25:59:59 either way.
std::int32_t local_utc_offset_seconds();

// The current wall-clock time in whole seconds since the Unix epoch.
std::int64_t unix_seconds_now();

// `unix_seconds` shifted by `utc_offset_seconds` and written as "2023-11-14 22:13:20":
// year with at least four digits ("-0001" before year 1), other fields two digits,
// 24-hour clock. Fails when the shifted time leaves the years -9999 to 9999.
Result<std::string> format_local_datetime(std::int64_t unix_seconds, std::int32_t utc_offset_seconds);

}  // namespace brenlow
