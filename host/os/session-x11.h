// Whether the X display the host was given is the desktop the user sees. On
// a Wayland session it is XWayland: XTest's keys reach only the programs
// that run under it, and the keyboard it reports is only theirs, so no
// media or volume key and no Escape would reach the desktop.
#pragma once

#include <string>
#include <string_view>

namespace revazov::x11 {

// What start-up can learn of the session.
struct SessionFacts {
  std::string_view sessionType;     // XDG_SESSION_TYPE, empty when unset
  std::string_view waylandDisplay;  // WAYLAND_DISPLAY, empty when unset
  bool xwaylandServer = false;      // the X server is XWayland
};

// Why keys sent on this X display would not reach the desktop; empty when
// nothing says so.
std::string waylandProblem(SessionFacts const& session);

}  // namespace revazov::x11
