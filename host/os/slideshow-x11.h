// Which window in front of an X desktop is a slideshow. Presentation
// programs there have no common window class, so known programs are
// recognised by their WM_CLASS class and their full-screen state.
#pragma once

#include <string_view>

namespace revazov::x11 {

// What is read of the top-level window in front.
struct WindowFacts {
  std::string_view windowClass;  // second string of WM_CLASS
  bool fullScreen = false;       // _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN
};

// True when the window is a known program's full-screen slideshow. Titles
// are never looked at: they are translated.
bool isPresentationWindow(WindowFacts const& window);

}  // namespace revazov::x11
