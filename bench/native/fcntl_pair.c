/* The physical floor of doNotCloseOnExit: the same two system calls,
 * F_GETFD then F_SETFD 0, issued from C with nothing around them.
 * Usage: fcntl_pair CALLS [THREADS]. Prints the nanoseconds per pair.
 *
 * THREADS idle threads are started first. Node always runs several threads,
 * and the kernel looks a descriptor up more cheaply in a process whose
 * descriptor table no other thread shares (no reference count is taken), so
 * the single-threaded pair is a floor Node can never reach; with threads it
 * is the floor of a process like Node's. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void* idle(void* unused) {
  (void)unused;
  for (;;) pause();
  return NULL;
}

int main(int argc, char** argv) {
  long calls = argc > 1 ? strtol(argv[1], NULL, 10) : 1000000;
  long threads = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
  for (long i = 0; i < threads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, idle, NULL) != 0) {
      fprintf(stderr, "fcntl_pair: pthread_create failed\n");
      return 1;
    }
  }
  if (calls <= 0) {
    fprintf(stderr, "fcntl_pair: CALLS must be positive\n");
    return 2;
  }
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("fcntl_pair: open /dev/null");
    return 1;
  }
  /* Warm-up, as the JavaScript side gets. */
  for (long i = 0; i < calls / 10; ++i) {
    if (fcntl(fd, F_GETFD) == -1 || fcntl(fd, F_SETFD, 0) == -1) return 1;
  }
  long long start = now_ns();
  for (long i = 0; i < calls; ++i) {
    if (fcntl(fd, F_GETFD) == -1 || fcntl(fd, F_SETFD, 0) == -1) {
      perror("fcntl_pair: fcntl");
      return 1;
    }
  }
  long long elapsed = now_ns() - start;
  printf("%.3f\n", (double)elapsed / (double)calls);
  return 0;
}
