// The X11 desktop: the window in front and the keyboard state through Xlib,
// synthetic keys through XTest. Which window is a slideshow is decided in
// slideshow-x11.cc, whether the display is the user's desktop at all in
// session-x11.cc.
#include "os/platform.h"
#include "os/session-x11.h"
#include "os/slideshow-win32.h"
#include "os/slideshow-x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace revazov::platform {
namespace {

// One connection shared by the connection tasks and the Escape watcher.
// Xlib is made thread-safe by XInitThreads, but the error record and the
// spare-key bindings need the calls of one operation to stay together.
std::mutex displayLock;
Display* display = nullptr;
Window rootWindow = None;
Atom netActiveWindow = None;
Atom netWmState = None;
Atom netWmStateFullScreen = None;

// Newer XWayland has an extension of its own; older ones, such as Debian
// 12's 22.1, only name their outputs "XWAYLAND0", "XWAYLAND1" and so on.
bool isXwayland(Display* server) {
  int opcode = 0;
  int eventBase = 0;
  int errorBase = 0;
  if (XQueryExtension(server, "XWAYLAND", &opcode, &eventBase, &errorBase) != False) return true;
  int major = 0;
  int minor = 0;
  if (XRRQueryExtension(server, &eventBase, &errorBase) == False || XRRQueryVersion(server, &major, &minor) == 0 ||
      (major == 1 && minor < 3)) {
    return false;
  }
  XRRScreenResources* const screen = XRRGetScreenResourcesCurrent(server, DefaultRootWindow(server));
  if (screen == nullptr) return false;
  bool named = false;
  for (int i = 0; i < screen->noutput && !named; ++i) {
    if (XRROutputInfo* const output = XRRGetOutputInfo(server, screen, screen->outputs[i])) {
      named = std::string_view(output->name, static_cast<std::size_t>(output->nameLen)).starts_with("XWAYLAND");
      XRRFreeOutputInfo(output);
    }
  }
  XRRFreeScreenResources(screen);
  return named;
}

// Keysyms this run bound to otherwise unused keycodes, to be unbound at exit.
std::vector<std::pair<KeySym, KeyCode>> spareKeys;

// Xlib's default handler ends the process; a window may vanish between two
// calls, which is no reason to stop. Only ever read and reset under
// displayLock, by the thread whose call raised the error.
int lastXError = Success;

int recordXError(Display*, XErrorEvent* event) {
  lastXError = event->error_code;
  return 0;
}

// Picks up keyboard mapping changes made by other clients, so that keysym
// lookups see the current map. Nothing else is ever selected on this
// connection.
void drainEvents() {
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Strict UTF-8 (no overlongs, surrogates or values past U+10FFFF); false
// when text is not valid UTF-8.
bool decodeUtf8(std::string_view text, std::u16string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    auto const lead = static_cast<unsigned char>(text[i]);
    int extra;
    char32_t c;
    char32_t min;
    if (lead < 0x80) {
      extra = 0, c = lead, min = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      auto const next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    appendUtf16(out, c);
    i += extra + 1;
  }
  return true;
}

// WM_CLASS is Latin-1 by convention, but many programs write UTF-8 there.
std::u16string decodeClass(std::string_view text) {
  std::u16string out;
  if (decodeUtf8(text, out)) return out;
  out.clear();
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// A format-32 property of window as the longs Xlib hands back; empty when it
// is missing, of another type, or the window has gone.
std::vector<unsigned long> longProperty(Window window, Atom property, Atom type, long most) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  lastXError = Success;
  if (XGetWindowProperty(display, window, property, 0, most, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      lastXError == Success && actualType == type && format == 32 && data != nullptr) {
    auto const* const longs = reinterpret_cast<unsigned long const*>(data);
    values.assign(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

// The window the window manager calls active; None without one.
Window activeWindow() {
  auto const window = longProperty(rootWindow, netActiveWindow, XA_WINDOW, 1);
  return window.size() == 1 ? static_cast<Window>(window[0]) : None;
}

// Toolkits often focus a child of the top-level window, which carries no
// WM_CLASS of its own: look up the tree until a window has one. Sets
// classWindow to that window; false when none has a class.
bool classOfWindow(Window window, std::string& windowClass, Window& classWindow) {
  for (int depth = 0; depth < 64 && window != None && window != rootWindow; ++depth) {
    XClassHint hint{};
    lastXError = Success;
    if (XGetClassHint(display, window, &hint) != 0) {
      windowClass = hint.res_class != nullptr ? hint.res_class : "";
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      classWindow = window;
      return true;
    }
    if (lastXError != Success) return false;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int childCount = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &childCount) == 0 ||
        lastXError != Success) {
      return false;
    }
    if (children != nullptr) XFree(children);
    window = parent;
  }
  return false;
}

// Whether the window manager shows window full screen, as it records in
// the window's _NET_WM_STATE.
bool isFullScreen(Window window) {
  // The list holds a handful of states; 64 is far beyond any seen.
  auto const states = longProperty(window, netWmState, XA_ATOM, 64);
  return std::find(states.begin(), states.end(), netWmStateFullScreen) != states.end();
}

// Gives keysym a keycode of its own on a keycode no key uses, for servers
// whose keymap lacks it (some have no multimedia keys). Returns 0 when every
// keycode is taken.
KeyCode bindSpareKeycode(KeySym keysym) {
  int minCode = 0;
  int maxCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  if (map == nullptr) return 0;
  KeyCode spare = 0;
  // From the top: low keycodes are the ones real keyboards use.
  for (int code = maxCode; code >= minCode && spare == 0; --code) {
    bool unused = true;
    for (int level = 0; level < perCode; ++level) {
      if (map[(code - minCode) * perCode + level] != NoSymbol) unused = false;
    }
    bool const ours = [&] {
      for (auto const& [sym, kc] : spareKeys) {
        if (kc == code) return true;
      }
      return false;
    }();
    if (unused && !ours) spare = static_cast<KeyCode>(code);
  }
  XFree(map);
  if (spare == 0) return 0;
  KeySym both[2] = {keysym, keysym};
  lastXError = Success;
  XChangeKeyboardMapping(display, spare, 2, both, 1);
  XSync(display, False);
  if (lastXError != Success) return 0;
  spareKeys.emplace_back(keysym, spare);
  return spare;
}

// What code gives without modifiers, asked of the server itself (core
// protocol: it needs no XKB, and no cache can be stale).
KeySym unshifted(KeyCode code) {
  int perCode = 0;
  KeySym* const map = XGetKeyboardMapping(display, code, 1, &perCode);
  if (map == nullptr) return NoSymbol;
  KeySym const keysym = perCode > 0 ? map[0] : NoSymbol;
  XFree(map);
  return keysym;
}

// A keycode that produces keysym without modifiers.
KeyCode keycodeFor(KeySym keysym) {
  KeyCode const code = XKeysymToKeycode(display, keysym);
  if (code != 0 && unshifted(code) == keysym) return code;
  for (auto const& [sym, kc] : spareKeys) {
    if (sym == keysym && unshifted(kc) == keysym) return kc;
  }
  return bindSpareKeycode(keysym);
}

void unbindSpareKeys() {
  std::unique_lock hold(displayLock, std::try_to_lock);
  if (!hold.owns_lock() || display == nullptr || spareKeys.empty()) return;
  for (auto const& [sym, code] : spareKeys) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display, code, 2, none, 1);
  }
  spareKeys.clear();
  XSync(display, False);
}

}  // namespace

std::string init() {
  std::lock_guard const hold(displayLock);
  if (display != nullptr) return {};
  // The only environment the host reads itself: without this check a key
  // lost on a Wayland desktop would be answered as done.
  auto const variable = [](char const* name) -> std::string_view {
    char const* const value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  x11::SessionFacts session{variable("XDG_SESSION_TYPE"), variable("WAYLAND_DISPLAY")};
  if (auto problem = x11::waylandProblem(session); !problem.empty()) return problem;
  XInitThreads();
  XSetErrorHandler(recordXError);
  char const* const name = XDisplayName(nullptr);
  std::string const shown = name != nullptr && *name != '\0' ? "\"" + std::string(name) + "\"" : "(DISPLAY is not set)";
  Display* const opened = XOpenDisplay(nullptr);
  if (opened == nullptr) {
    return "no X display could be opened " + shown + ", so no key could be injected";
  }
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(opened, &eventBase, &errorBase, &major, &minor) == False) {
    XCloseDisplay(opened);
    return "the X display " + shown + " has no XTest extension, so no key could be injected";
  }
  session.xwaylandServer = isXwayland(opened);
  if (auto problem = x11::waylandProblem(session); !problem.empty()) {
    XCloseDisplay(opened);
    return problem;
  }
  display = opened;
  rootWindow = DefaultRootWindow(display);
  netActiveWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  netWmState = XInternAtom(display, "_NET_WM_STATE", False);
  netWmStateFullScreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  std::atexit(unbindSpareKeys);
  return {};
}

bool slideshowInFront() {
  std::lock_guard const hold(displayLock);
  if (display == nullptr) return false;
  drainEvents();
  lastXError = Success;
  // XTest's keys go to the window with the input focus, so that is the one
  // judged. With the focus following the pointer there is no telling where
  // a key would land.
  Window focus = None;
  int revertTo = 0;
  XGetInputFocus(display, &focus, &revertTo);
  if (focus == None || focus == PointerRoot) return false;
  std::string windowClass;
  Window classWindow = None;
  if (!classOfWindow(focus, windowClass, classWindow)) return false;
  // A window manager that calls another window active is in the middle of
  // a change (or the focus was taken from under it): a slide key waits.
  if (Window const active = activeWindow(); active != None && active != classWindow) return false;
  // Presentation programs here have no common class: the known ones, and
  // any window that carries one of the Windows slideshow classes.
  return x11::isPresentationWindow({windowClass, isFullScreen(classWindow)}) ||
         win32::isPresentationWindow(decodeClass(windowClass));
}

void sendKey(ActionKey const& key, bool down) {
  auto const keysym = static_cast<KeySym>(key.keysym);
  if (keysym == NoSymbol) return;
  std::lock_guard const hold(displayLock);
  if (display == nullptr) return;
  drainEvents();
  KeyCode const code = keycodeFor(keysym);
  if (code == 0) return;
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
  // A round trip, not just a flush: the server may drop requests still
  // unread when our connection closes, and a key-up lost on exit would
  // leave the key held down.
  XSync(display, False);
}

bool escapeHeld() {
  std::lock_guard const hold(displayLock);
  if (display == nullptr) return false;
  drainEvents();
  KeyCode const code = XKeysymToKeycode(display, XK_Escape);
  if (code == 0) return false;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return (static_cast<unsigned char>(keys[code / 8]) >> (code % 8) & 1) != 0;
}

}  // namespace revazov::platform
