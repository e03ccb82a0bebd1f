// The one seam between the host and the operating system. Each OS has its
// own files beside this one, chosen by CMake and named for what they hold:
// the desktop (desktop-x11.cc, desktop-win32.cc), the browser opener
// (opener-*), the secure random source (random-*), the console (console-*),
// the processors (cores-*), the listener's guard (listener-*) and sending
// from the executable's own file (own-file-*). Everything else in host/ is
// portable and calls only this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/action-keys.h"

namespace revazov::platform {

// Connects to the desktop. Returns an empty string on success, otherwise a
// diagnostic: without a desktop nothing could be injected, so the caller
// treats it as a fatal start-up failure.
std::string init();

// True when the window that a key sent now would reach is a presentation
// program's slideshow window; false when there is none or it cannot be
// read. Each desktop applies its own rule: the window class on Windows, a
// table of known programs on X11.
bool slideshowInFront();

// One synthetic key event for an action's key, each OS by its own column
// of the table.
void sendKey(ActionKey const& key, bool down);

// True while Escape is held down at the moment of the call.
bool escapeHeld();

// Asks the desktop to open url in the default browser. False when the
// desktop reports failure.
bool openUrl(std::string const& url);

// Fills out from the system's secure random source; false on failure.
bool secureRandom(std::span<std::uint8_t> out);

// Writes UTF-8 text to standard output: as Unicode text when it is a
// console, the bytes unchanged otherwise.
void consoleWrite(std::string_view utf8);

// How many processors this process may run on (its affinity), at least 1.
unsigned usableCores();

// The served tree lies in the executable's read-only data, so its bytes can
// go to a socket straight from the executable's file, never copied through
// the process. ownFileOffset is the file offset of bytes that lie in the
// executable's mapped pages; -1 when they do not or this OS sends no file
// this way.
std::int64_t ownFileOffset(void const* bytes, std::size_t size);

// Sends up to count bytes of the executable's file from offset to a
// connected non-blocking socket: the bytes sent, 0 when the socket would
// block, -1 on failure.
std::int64_t sendOwnFile(std::uintptr_t socket, std::int64_t offset, std::size_t count);

// Called on the listening socket after it is opened and before it is bound,
// so that no other process can bind the same port. Returns an empty string
// on success, otherwise a diagnostic.
std::string guardListener(std::uintptr_t nativeSocket);

}  // namespace revazov::platform
