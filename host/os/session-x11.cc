/*
 * Turns the session facts into one diagnostic, worded after the first sign of Wayland found.
 */
#include "os/session-x11.h"

#include "ascii.h"

namespace revazov::x11 {

// Desktop start-up calls this twice: before connecting, with xwaylandServer still false, then
// again once the server has been examined.
std::string waylandProblem(SessionFacts const& session) {
  std::string seen;
  if (equalsIgnoringCase(session.sessionType, "wayland")) {
    seen = "this is a Wayland session (XDG_SESSION_TYPE=" + std::string(session.sessionType) + ")";
  } else if (!session.waylandDisplay.empty()) {
    seen = "this is a Wayland session (WAYLAND_DISPLAY=" + std::string(session.waylandDisplay) + ")";
  } else if (session.xwaylandServer) {
    // Catches sessions whose variables give nothing away, such as type "x11" with WAYLAND_DISPLAY
    // unset.
    seen = "the X display is XWayland";
  } else {
    return {};
  }
  return seen +
         ": keys sent through X reach only the programs that run under XWayland, not the desktop itself, so "
         "play/pause and volume would be answered as done without reaching it, and Escape would stop the host only "
         "while such a program has the focus. Log in to an X11 session (such as \"GNOME on Xorg\") to use the host";
}

}  // namespace revazov::x11
