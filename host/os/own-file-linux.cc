// Sending the served tree from the executable's own file on Linux: where its
// bytes are mapped, and sendfile from there to a socket.
#include "os/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace revazov::platform {

namespace {

// The executable's file, opened once, and where its pages are mapped.
struct OwnFile {
  int file = -1;
  struct Range {
    std::uintptr_t start, end;
    std::int64_t offset;
  };
  std::vector<Range> ranges;

  OwnFile() {
    int const fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct stat opened{};
    if (fd < 0 || fstat(fd, &opened) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    // Only mappings of that very file (same device and inode): were the
    // file replaced on disk, its bytes would no longer be the ones served.
    if (FILE* maps = std::fopen("/proc/self/maps", "re")) {
      char line[4096];
      while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor, &inode) != 7)
          continue;
        if (perms[0] != 'r' || inode != opened.st_ino || makedev(major, minor) != opened.st_dev) continue;
        ranges.push_back({start, end, static_cast<std::int64_t>(offset)});
      }
      std::fclose(maps);
    }
    if (ranges.empty()) {
      close(fd);
      return;
    }
    file = fd;
  }
};

OwnFile const& ownFile() {
  static OwnFile const mapped;
  return mapped;
}

}  // namespace

std::int64_t ownFileOffset(void const* bytes, std::size_t size) {
  auto const& i = ownFile();
  auto const at = reinterpret_cast<std::uintptr_t>(bytes);
  for (auto const& r : i.ranges) {
    if (at >= r.start && at + size <= r.end) return r.offset + static_cast<std::int64_t>(at - r.start);
  }
  return -1;
}

std::int64_t sendOwnFile(std::uintptr_t socket, std::int64_t offset, std::size_t count) {
  // sendfile has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE,
  // which would end the process. It is blocked for the call, and one raised
  // by it is taken off again, so the failure is only a returned value. The
  // call may also send part of the piece, meet the closed peer and return
  // that count: the signal is pending then too.
  sigset_t pipe, before, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigpending(&pending);
  bool const alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  off_t at = static_cast<off_t>(offset);
  ssize_t sent;
  do {
    sent = sendfile(static_cast<int>(socket), ownFile().file, &at, count);
  } while (sent < 0 && errno == EINTR);
  int const failure = sent < 0 ? errno : 0;
  sigpending(&pending);
  if (!alreadyPending && sigismember(&pending, SIGPIPE) == 1) {
    timespec const now{};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (sent >= 0) return sent;
  return failure == EAGAIN || failure == EWOULDBLOCK ? 0 : -1;
}

}  // namespace revazov::platform
