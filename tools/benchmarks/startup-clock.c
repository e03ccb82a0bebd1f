// Times a program from its exec to the moment the URL it opens reaches the
// stand-in browser opener, which writes it into a FIFO. Prints one time in
// microseconds per run.
//
//   startup-clock FIFO RUNS PROGRAM [ARG...]
//
// The caller puts the stand-in first on PATH and gives it the FIFO. Each
// program is killed once its URL has arrived, so a server under test stops
// there; an opener run directly gives the floor.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: startup-clock FIFO RUNS PROGRAM [ARG...]\n");
    return 2;
  }
  // Read and write: opening never blocks, and the FIFO never sees its
  // last writer leave between runs.
  int const fifo = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fifo < 0) {
    perror("startup-clock: FIFO");
    return 1;
  }
  int const runs = atoi(argv[2]);
  for (int i = 0; i < runs; ++i) {
    // A display server still tidying up after the last client killed
    // answers a new one tens of milliseconds late: start from a quiet one.
    if (i > 0) usleep(100000);
    pid_t child = 0;
    double const start = nowUs();
    int const e = posix_spawn(&child, argv[3], NULL, NULL, argv + 3, environ);
    if (e != 0) {
      fprintf(stderr, "startup-clock: cannot start %s: %d\n", argv[3], e);
      return 1;
    }
    struct pollfd p = {fifo, POLLIN, 0};
    int const ready = poll(&p, 1, 10000);
    double const end = nowUs();
    char line[512];
    if (ready != 1 || read(fifo, line, sizeof line) <= 0) {
      fprintf(stderr, "startup-clock: no URL from %s within 10 s\n", argv[3]);
      kill(child, SIGKILL);
      waitpid(child, NULL, 0);
      return 1;
    }
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    printf("%.1f\n", end - start);
    fflush(stdout);
  }
  return 0;
}
