/* bench_access_floor FILE [COUNT]: the floor under one device access: COUNT
 * times what the access layer does on a node (open, absolute seek, a one-byte
 * read, close), on a plain file. Prints the cost of one in microseconds, in
 * the form bench_node_access prints its own. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

int main(int argc, char **argv) {
  const long count = argc > 2 ? atol(argv[2]) : 1000;
  if (argc < 2 || count <= 0) {
    fputs("usage: bench_access_floor FILE [COUNT]\n", stderr);
    return 2;
  }
  unsigned char level = 0;
  const double start = now_us();
  for (long i = 0; i < count; ++i) {
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0 || lseek(fd, 0x57, SEEK_SET) != 0x57 || read(fd, &level, 1) != 1) {
      fputs("bench_access_floor: the access failed\n", stderr);
      return 1;
    }
    close(fd);
  }
  const double per_access = (now_us() - start) / (double)count;
  printf("%ld accesses, %.2f us per access\n", count, per_access);
  return 0;
}
