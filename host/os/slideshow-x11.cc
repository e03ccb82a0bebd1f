#include "os/slideshow-x11.h"

#include "ascii.h"

#include <array>

namespace revazov::x11 {
namespace {

// A program's slideshow windows by WM_CLASS class. Each counts only in full
// screen: the same classes also name windows that are no slideshow.
struct Presenter {
  std::string_view windowClass;
  // The class may be followed by " " and a version, as in "LibreOffice 7.4".
  bool versioned;
};

constexpr std::array<Presenter, 3> presenters{{
    // LibreOffice Impress's show under the GTK3 backend, and with a second
    // screen its presenter console, full screen in front of the presenter
    // while the slide fills the other screen. Its editor is
    // "libreoffice-impress", also when made full screen; "Soffice" is
    // otherwise only on small tool windows that are never full screen.
    {"Soffice", false},
    // The same show and console under the basic X11 backend, with the
    // version the program carries.
    {"LibreOffice", true},
    // evince, in presentation mode and in full screen: one window and one
    // class for both, and both turn pages on Left and Right.
    {"Evince", false},
}};

// "7", "7.4", "7.4.7.2": digits in dot-separated groups.
bool isVersion(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = '.';
  for (char c : text) {
    bool const digit = c >= '0' && c <= '9';
    if (!digit && (c != '.' || previous == '.')) return false;
    previous = c;
  }
  return true;
}

bool matches(Presenter const& presenter, std::string_view windowClass) {
  if (equalsIgnoringCase(windowClass, presenter.windowClass)) return true;
  if (!presenter.versioned || windowClass.size() <= presenter.windowClass.size() + 1) return false;
  auto const name = windowClass.substr(0, presenter.windowClass.size());
  auto const rest = windowClass.substr(presenter.windowClass.size());
  return equalsIgnoringCase(name, presenter.windowClass) && rest.front() == ' ' && isVersion(rest.substr(1));
}

}  // namespace

bool isPresentationWindow(WindowFacts const& window) {
  if (!window.fullScreen) return false;
  for (auto const& presenter : presenters) {
    if (matches(presenter, window.windowClass)) return true;
  }
  return false;
}

}  // namespace revazov::x11
