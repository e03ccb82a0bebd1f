#include "os/session-x11.h"

namespace revazov::x11 {
namespace {

bool isWayland(std::string_view sessionType) {
  constexpr std::string_view wayland = "wayland";
  if (sessionType.size() != wayland.size()) return false;
  for (std::size_t i = 0; i < wayland.size(); ++i) {
    char const c = sessionType[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != wayland[i]) return false;
  }
  return true;
}

}  // namespace

std::string waylandProblem(SessionFacts const& session) {
  std::string seen;
  if (isWayland(session.sessionType)) {
    seen = "this is a Wayland session (XDG_SESSION_TYPE=" + std::string(session.sessionType) + ")";
  } else if (!session.waylandDisplay.empty()) {
    seen = "this is a Wayland session (WAYLAND_DISPLAY=" + std::string(session.waylandDisplay) + ")";
  } else if (session.xwaylandServer) {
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
