// The presentation program's slideshow window classes on Windows.
#pragma once

#include <string_view>

namespace revazov {

// True when a window class names a window a presenter has in front while a
// show runs: "screenClass" (the slide itself) or "PodiumParent" (the
// Presenter View, in front when a second screen shows the slide), under
// simple case folding. The editor's "PPTFrameClass" is none of them.
bool isSlideshowClass(std::u16string_view windowClass);

}  // namespace revazov
