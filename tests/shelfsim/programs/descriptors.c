/* A program on the shelf that does to its descriptors what programs do:
 * closes every number it did not open (one at a time, close_range,
 * closefrom), copies a file onto every number, and closes a node's
 * descriptor past the C library's close. Between two node accesses it
 * writes a line of its own into a data file; the test then reads the data
 * file and the shelf's trace.
 *
 *   descriptors WAY DATAFILE
 *
 * Exit status: 0 when every call answered as on the shelf, else the number
 * of the step that did not. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char kLine[] = "the program's own line\n";

/* Opens the GPIO node, reads line `line`, closes it; 0 when all went well. */
static int read_gpio(unsigned line) {
  const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
  unsigned char level = 0;
  if (fd < 0) return -1;
  if (lseek(fd, (off_t)line, SEEK_SET) != (off_t)line || read(fd, &level, 1) != 1) return -1;
  return close(fd);
}

static int close_each(void) {
  for (int fd = 3; fd < 1024; ++fd) (void)close(fd);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: descriptors WAY DATAFILE\n");
    return 100;
  }
  const char *way = argv[1];
  const char *data = argv[2];

  if (strcmp(way, "raw-close") == 0) {
    /* A node's descriptor closed by a system call of the program's own: the
     * next file with that number is the program's, not the node. */
    const int node = open("/dev/tz58_host_bus_drv", O_RDWR);
    if (node < 0) return 1;
    if (syscall(SYS_close, node) != 0) return 2;
    const int fd = open(data, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd != node) return 3; /* the number the test is about */
    if (write(fd, kLine, sizeof kLine - 1) != (ssize_t)(sizeof kLine - 1)) return 4;
    if (write(fd, "x", 1) != 1) return 5;
    if (close(fd) != 0) return 6;
    return 0;
  }

  if (read_gpio(0x3a) != 0) return 10;
  int copies[64];
  int ncopies = 0;
  if (strcmp(way, "close") == 0) {
    close_each();
  } else if (strcmp(way, "close_range") == 0) {
    if (close_range(3, ~0U, 0) != 0) return 11;
  } else if (strcmp(way, "closefrom") == 0) {
    closefrom(3);
  } else if (strcmp(way, "dup2") == 0 || strcmp(way, "dup3") == 0) {
    /* Every low number becomes a copy of the program's data file. */
    const int fd = open(data, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 12;
    for (int to = 3; to < 3 + 64; ++to) {
      if (to == fd) continue;
      const int r = strcmp(way, "dup2") == 0 ? dup2(fd, to) : dup3(fd, to, O_CLOEXEC);
      if (r != to) return 13;
      copies[ncopies++] = to;
    }
    if (close(fd) != 0) return 14;
  } else {
    fprintf(stderr, "descriptors: unknown way %s\n", way);
    return 100;
  }

  /* The program's own file, opened now: it takes the lowest free number. */
  const int fd = ncopies > 0 ? copies[0] : open(data, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 20;
  if (read_gpio(0x4c) != 0) return 21;
  if (write(fd, kLine, sizeof kLine - 1) != (ssize_t)(sizeof kLine - 1)) return 22;
  if (read_gpio(0x3a) != 0) return 23;
  for (int i = 0; i < ncopies; ++i) {
    if (close(copies[i]) != 0) return 24;
  }
  if (ncopies == 0 && close(fd) != 0) return 25;
  return 0;
}
