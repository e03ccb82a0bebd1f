// The session token: made from secure random bytes, compared in constant time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace revazov {

// Lower-case hexadecimal, high nibble first, byte by byte.
std::string hexEncode(std::span<std::uint8_t const> bytes);

// True when given equals token. Equal lengths are compared over their whole
// length with no early exit, so the time taken says nothing about where a
// guess went wrong.
bool tokenMatches(std::string_view given, std::string_view token);

}  // namespace revazov
