// UTF-8 to the UTF-16 that Windows' wide-character calls take.
#pragma once

#include <windows.h>

#include <climits>
#include <string>
#include <string_view>

namespace revazov::platform {

// Empty when utf8 is empty, too long for the call or not valid UTF-8.
inline std::wstring widen(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  int const size = static_cast<int>(utf8.size());
  int const units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), units);
  return wide;
}

}  // namespace revazov::platform
