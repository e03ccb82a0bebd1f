// The console on Windows: wide characters to a console, so that Chinese
// shows whatever its code page; the bytes unchanged to a file or pipe.
#include "os/platform.h"
#include "os/widen-win32.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace revazov::platform {

void consoleWrite(std::string_view utf8) {
  HANDLE const out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // A console shows UTF-16 whatever its code page.
    std::wstring const wide = widen(utf8);
    wchar_t const* next = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      auto const chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16384));
      if (!WriteConsoleW(out, next, chunk, &written, nullptr) || written == 0) return;
      next += written;
      left -= written;
    }
    return;
  }
  char const* next = utf8.data();
  std::size_t left = utf8.size();
  while (left > 0) {
    DWORD written = 0;
    auto const chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 20));
    if (!WriteFile(out, next, chunk, &written, nullptr) || written == 0) return;
    next += written;
    left -= written;
  }
}

}  // namespace revazov::platform
