/* Runs one command with its standard descriptors on a pipe or on a terminal
 * of its own, and reports how long the whole process took.
 * Usage: timed_run pipe|pty COMMAND [ARG...]
 *
 *   pipe  stdin is /dev/null; stdout and stderr share one pipe.
 *   pty   a new pseudo-terminal (80x24) is the controlling terminal of a new
 *         session, and fds 0, 1 and 2 are that one open description, as a
 *         login shell leaves them.
 *
 * Whatever the command writes is relayed to stdout. On stderr the last line
 * is "NS STATUS": the nanoseconds from just before the fork to the reaped
 * exit, and the wait status. The wall time is taken here rather than by the
 * benchmark's Node, whose spawnSync adds a millisecond or two of its own
 * that varies from run to run.
 *
 * The end of the output comes before the reaping: a pipe reads EOF once
 * every writer has closed it, and a terminal's master reads EIO once no
 * slave is open, which for a program that hands its process over (or waits
 * for its child) is the moment it exits. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int fail(const char* what) {
  fprintf(stderr, "timed_run: %s: %s\n", what, strerror(errno));
  return 125;
}

/* Opens the terminal pair. The slave is opened here, before the fork, so
 * that the child holds it from its first instruction: the master would
 * otherwise read EIO if the parent looked before the child opened it. */
static int open_terminal(int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return -1;
  const char* name = ptsname(*master);
  if (name == NULL) return -1;
  *slave = open(name, O_RDWR | O_NOCTTY);
  if (*slave < 0) return -1;
  struct winsize size = {.ws_row = 24, .ws_col = 80};
  return ioctl(*master, TIOCSWINSZ, &size);
}

/* In the child: the descriptors of the chosen mode on 0, 1 and 2. */
static int set_up_child(int terminal, int out) {
  if (terminal) {
    if (setsid() < 0 || ioctl(out, TIOCSCTTY, 0) != 0) return -1;
    if (dup2(out, 0) < 0) return -1;
  } else {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0) return -1;
    if (null != 0) close(null);
  }
  if (dup2(out, 1) < 0 || dup2(out, 2) < 0) return -1;
  if (out > 2) close(out);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "pipe") != 0 && strcmp(argv[1], "pty") != 0)) {
    fprintf(stderr, "usage: timed_run pipe|pty COMMAND [ARG...]\n");
    return 2;
  }
  const int terminal = strcmp(argv[1], "pty") == 0;
  int reader = -1;
  int writer = -1;
  if (terminal) {
    if (open_terminal(&reader, &writer) != 0) return fail("pseudo-terminal");
  } else {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return fail("pipe");
    reader = ends[0];
    writer = ends[1];
  }
  const long long start = now_ns();
  const pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    if (set_up_child(terminal, writer) == 0) execvp(argv[2], argv + 2);
    fprintf(stderr, "timed_run: starting %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  close(writer);
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(reader, buffer, sizeof buffer);
    if (got > 0) {
      if (fwrite(buffer, 1, (size_t)got, stdout) != (size_t)got) return fail("relaying output");
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    /* EOF on the pipe; EIO on the master once the last slave is closed. */
    if (got == 0 || errno == EIO) break;
    return fail("reading output");
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail("waitpid");
  }
  const long long elapsed = now_ns() - start;
  if (fflush(stdout) != 0) return fail("relaying output");
  /* Without its report the run measured nothing: that is a failure too. */
  return fprintf(stderr, "%lld %d\n", elapsed, status) < 0 ? 125 : 0;
}
