// Randomness (bcrypt), the console's wide-character output, the processors
// and the listener on Windows.
#include "os/platform.h"
#include "os/widen-win32.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <string>

namespace revazov::platform {

bool secureRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto const chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    NTSTATUS const status = BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return false;
    out = out.subspan(chunk);
  }
  return true;
}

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

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

std::string guardListener(std::uintptr_t nativeSocket) {
  // Exclusive use rather than address reuse: nobody else may bind the port,
  // not even with SO_REUSEADDR.
  BOOL const on = TRUE;
  if (setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<char const*>(&on), sizeof on) != 0) {
    return "SO_EXCLUSIVEADDRUSE failed with error " + std::to_string(WSAGetLastError());
  }
  return {};
}

}  // namespace revazov::platform
