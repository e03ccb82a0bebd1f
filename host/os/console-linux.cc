// The console on Linux: the UTF-8 bytes unchanged, which a terminal shows
// as they are.
#include "os/platform.h"

#include <errno.h>
#include <unistd.h>

namespace revazov::platform {

void consoleWrite(std::string_view utf8) {
  while (!utf8.empty()) {
    ssize_t const written = write(STDOUT_FILENO, utf8.data(), utf8.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    utf8.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace revazov::platform
