/* The far side of a hand-off: started with argv[1] = a CLOCK_MONOTONIC
 * instant (in ns), such as the one at which the caller began converting its
 * arguments, and argv[2] = a file to write to, it writes the nanoseconds
 * from that instant to its own main(), its argc and the number of entries
 * of its environment: what shows that the caller's arguments and block
 * arrived whole. Node's hrtime and Python's monotonic_ns read the same
 * clock. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long now = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
  if (argc < 3) {
    fprintf(stderr, "usage: start_stamp START_NS OUTPUT [ARG...]\n");
    return 2;
  }
  long long start = strtoll(argv[1], NULL, 10);
  FILE* out = fopen(argv[2], "w");
  if (out == NULL) {
    perror("start_stamp: fopen");
    return 1;
  }
  long entries = 0;
  while (environ[entries] != NULL) ++entries;
  fprintf(out, "%lld %d %ld\n", now - start, argc, entries);
  return fclose(out) == 0 ? 0 : 1;
}
