// The browser opener on Windows: the shell's "open" verb.
#include "os/platform.h"
#include "os/widen-win32.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

namespace revazov::platform {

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

}  // namespace revazov::platform
