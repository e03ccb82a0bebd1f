#include "os/session-x11.h"

#include <gtest/gtest.h>

#include <string_view>

namespace revazov::x11 {
namespace {

struct Case {
  SessionFacts session;
  std::string_view seen;  // what the diagnostic names; empty: no problem
};

constexpr Case cases[] = {
    {{"x11", "", false}, ""},
    {{"", "", false}, ""},  // started from a console, or by a session that sets neither
    {{"tty", "", false}, ""},
    {{"wayland", "", false}, "XDG_SESSION_TYPE=wayland"},
    {{"Wayland", "", false}, "XDG_SESSION_TYPE=Wayland"},
    {{"", "wayland-0", false}, "WAYLAND_DISPLAY=wayland-0"},
    {{"x11", "wayland-1", false}, "WAYLAND_DISPLAY=wayland-1"},  // a compositor nested in an X session
    {{"wayland", "wayland-0", false}, "XDG_SESSION_TYPE=wayland"},
    {{"x11", "", true}, "XWayland"},  // the variables were lost on the way, the server tells
    {{"waylandx", "", false}, ""},
};

TEST(WaylandSession, RefusesWhateverTellsOfWayland) {
  for (auto const& c : cases) {
    auto const problem = waylandProblem(c.session);
    auto const what = std::string(c.session.sessionType) + "|" + std::string(c.session.waylandDisplay) + "|" +
                      (c.session.xwaylandServer ? "xwayland" : "x");
    if (c.seen.empty()) {
      EXPECT_EQ(problem, "") << what;
    } else {
      EXPECT_NE(problem.find(c.seen), std::string::npos) << what << ": " << problem;
      EXPECT_NE(problem.find("Escape"), std::string::npos) << problem;
    }
  }
}

}  // namespace
}  // namespace revazov::x11
