#include "slideshow-class.h"

#include <gtest/gtest.h>

namespace revazov {
namespace {

TEST(SlideshowClass, FoldsCaseOnly) {
  EXPECT_TRUE(isSlideshowClass(u"screenClass"));
  EXPECT_TRUE(isSlideshowClass(u"SCREENCLASS"));
  EXPECT_TRUE(isSlideshowClass(u"\u017FcreenClass"));  // LONG S folds to s
  EXPECT_FALSE(isSlideshowClass(u""));
  EXPECT_FALSE(isSlideshowClass(u"screenClass2"));
  EXPECT_FALSE(isSlideshowClass(u"screenClas"));
  EXPECT_FALSE(isSlideshowClass(u"PPTFrameClass"));
}

}  // namespace
}  // namespace revazov
