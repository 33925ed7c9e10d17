#pragma once
// The start-up banner, written straight to standard output (not to the log).
#include <array>
#include <string>
#include <string_view>

#include "app/cli.h"

namespace brenlow {

// 80 em dashes.
std::string separator_line();

// The 16 lines of the banner's picture.
const std::array<std::string_view, 16>& banner_picture();

// The whole banner, every line ended by "\n"; coloured when `colors`.
std::string format_banner(const CliOptions& options, bool colors);

// Writes the banner with the process-wide colour decision; a failed write is dropped.
void print_banner(const CliOptions& options);

}  // namespace brenlow
