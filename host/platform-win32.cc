// The OS seam on Windows: user32 for the desktop, shell32 for the browser,
// bcrypt for randomness, the console's wide-character interface for text.
#include "platform.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <string>

namespace revazov::platform {
namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  int const size = static_cast<int>(utf8.size());
  int const units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), units);
  return wide;
}

}  // namespace

// Nothing to connect to: the desktop is always there for a Windows program.
std::string init() { return {}; }

std::u16string foregroundWindowClass() {
  HWND const window = GetForegroundWindow();
  if (window == nullptr) return {};
  wchar_t name[256] = {};
  int const written = GetClassNameW(window, name, 256);
  if (written <= 0) return {};
  auto const length = wcsnlen(name, static_cast<std::size_t>(written));
  return std::u16string(reinterpret_cast<char16_t const*>(name), length);
}

void sendKey(std::uint8_t virtualKey, bool down) {
  keybd_event(virtualKey, 0, down ? 0 : KEYEVENTF_KEYUP, 0);
}

bool escapeHeld() { return (GetAsyncKeyState(VK_ESCAPE) & 0x8000) != 0; }

bool openUrl(std::string const& url) {
  std::wstring const wide = widen(url);
  if (wide.empty()) return false;
  // Opening a URL may go through shell extensions that expect COM on the
  // calling thread; an apartment already set up by someone else is fine too.
  HRESULT const com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE const result = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  return reinterpret_cast<INT_PTR>(result) > 32;
}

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

// Replies are written from memory here: the tree's pages are the
// executable's own, mapped read-only, and are copied once into the socket.
std::int64_t imageOffset(void const*, std::size_t) { return -1; }

std::int64_t sendImage(std::uintptr_t, std::int64_t, std::size_t) { return -1; }

}  // namespace revazov::platform
