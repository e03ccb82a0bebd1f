// Which window in front of a Windows desktop is a slideshow: the
// presentation program's slideshow windows have classes of their own. Pure:
// the X11 desktop applies it as well, to any window that carries such a class.
#pragma once

#include <string_view>

namespace revazov::win32 {

// True when a window class names a window a presenter has in front while a
// show runs: "screenClass" (the slide itself) or "PodiumParent" (the
// Presenter View, in front when a second screen shows the slide), under
// simple case folding. The editor's "PPTFrameClass" is none of them.
bool isPresentationWindow(std::u16string_view windowClass);

}  // namespace revazov::win32
