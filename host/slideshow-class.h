// The presentation program's slideshow window class on Windows.
#pragma once

#include <string_view>

namespace revazov {

// True when a window class names a slideshow window: "screenClass" under
// simple case folding.
bool isSlideshowClass(std::u16string_view windowClass);

}  // namespace revazov
