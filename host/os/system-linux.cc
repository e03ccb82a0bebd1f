// Randomness, the console, the processors and the listener on Linux.
#include "os/platform.h"

#include <errno.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

namespace revazov::platform {

bool secureRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t const got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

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

unsigned usableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&cores), 1));
}

std::string guardListener(std::uintptr_t) {
  // Without SO_REUSEADDR no other socket can bind the port; nothing else
  // is needed here.
  return {};
}

}  // namespace revazov::platform
