#include "os/slideshow-x11.h"

#include <gtest/gtest.h>

#include <string_view>

namespace revazov::x11 {
namespace {

struct Recorded {
  std::string_view what;
  WindowFacts window;
  bool slideshow;
};

// Windows as xprop showed them under openbox (LibreOffice 7.4, evince 43),
// with WM_CLASS and _NET_WM_NAME for the record; only the class and the
// full-screen state are read.
constexpr Recorded recorded[] = {
    // "libreoffice", "libreoffice-impress": "deck.odp - LibreOffice Impress"
    {"Impress editor", {"libreoffice-impress", false}, false},
    {"Impress editor, full screen", {"libreoffice-impress", true}, false},
    // "soffice", "Soffice": "Presenting: deck"
    {"Impress show, GTK3 backend", {"Soffice", true}, true},
    // "libreoffice", "LibreOffice 7.4": "Presenting: deck"
    {"Impress show, basic X11 backend", {"LibreOffice 7.4", true}, true},
    // With two screens the show is on the second; on the first, in front:
    // "soffice", "Soffice": "deck.fodp - LibreOffice Impress", the editor's title
    {"Impress presenter console, GTK3 backend", {"Soffice", true}, true},
    // "libreoffice", "LibreOffice 7.4": "deck.fodp - LibreOffice Impress"
    {"Impress presenter console, basic X11 backend", {"LibreOffice 7.4", true}, true},
    // "libreoffice", "libreoffice-writer": "Untitled 1 - LibreOffice Writer"
    {"Writer in full screen", {"libreoffice-writer", true}, false},
    // "soffice", "Soffice": "Full Screen", the small bar over Writer in full screen
    {"Writer's full-screen bar", {"Soffice", false}, false},
    // "evince", "Evince": "deck.pdf"
    {"evince", {"Evince", false}, false},
    {"evince in presentation mode or full screen", {"Evince", true}, true},
};

TEST(PresentationWindow, RecordedWindows) {
  for (auto const& [what, window, slideshow] : recorded) {
    EXPECT_EQ(isPresentationWindow(window), slideshow) << what;
  }
}

TEST(PresentationWindow, ClassesIgnoreCaseAndCarryAnyVersion) {
  for (std::string_view const windowClass :
       {"soffice", "SOFFICE", "evince", "libreoffice 7.4", "LibreOffice 24.2", "LibreOffice", "LibreOffice 7", "LibreOffice 7.4.7.2"}) {
    EXPECT_TRUE(isPresentationWindow({windowClass, true})) << windowClass;
  }
}

TEST(PresentationWindow, NearMissesAreNoSlideshow) {
  for (std::string_view const windowClass :
       {"", "Soffice ", "Soffice 7.4", "LibreOffice ", "LibreOffice 7.", "LibreOffice .4",
        "LibreOffice 7..4", "LibreOffice 7.4 ", "LibreOffice x", "LibreOffice-7.4", "LibreOfficeDev",
        "Evince2", "vince", "screenClass", "Xterm"}) {
    EXPECT_FALSE(isPresentationWindow({windowClass, true})) << '"' << windowClass << '"';
  }
}

}  // namespace
}  // namespace revazov::x11
