/*
 * Builds byte strings for decoder tests, from hex text by pairing digits or by repeating a piece.
 */
#pragma once
// Test inputs written as hex bytes, e.g. "BA 42 00".
#include <string>
#include <string_view>

namespace brenlow::test {

inline std::string hex_bytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    const int d = digit(c);
    // Anything but a hex digit is skipped, even between the halves of a byte, and an unpaired last
    // digit is dropped.
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out += static_cast<char>(high * 16 + d);
      high = -1;
    }
  }
  return out;
}

inline std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

}  // namespace brenlow::test
