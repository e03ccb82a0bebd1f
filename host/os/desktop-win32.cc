// The Windows desktop through user32: the window in front, synthetic keys
// and the state of Escape.
#include "os/platform.h"
#include "os/slideshow-win32.h"

#include <windows.h>

#include <cwchar>

namespace revazov::platform {

// Nothing to connect to: the desktop is always there for a Windows program.
std::string init() { return {}; }

// The foreground window is the one that gets the keys.
bool slideshowInFront() {
  HWND const window = GetForegroundWindow();
  if (window == nullptr) return false;
  wchar_t name[256] = {};
  int const written = GetClassNameW(window, name, 256);
  if (written <= 0) return false;
  auto const length = wcsnlen(name, static_cast<std::size_t>(written));
  return win32::isPresentationWindow(std::u16string_view(reinterpret_cast<char16_t const*>(name), length));
}

void sendKey(ActionKey const& key, bool down) {
  keybd_event(key.virtualKey, 0, down ? 0 : KEYEVENTF_KEYUP, 0);
}

bool escapeHeld() { return (GetAsyncKeyState(VK_ESCAPE) & 0x8000) != 0; }

}  // namespace revazov::platform
