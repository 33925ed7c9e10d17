#pragma once
// UTF-8 well-formedness, shared by the node-message decoder, the pool's JSON reader and
// plugin discovery.
#include <string_view>

namespace brenlow {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace brenlow
