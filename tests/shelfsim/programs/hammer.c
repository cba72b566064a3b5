/* A program that hammers one block of the shelf's SRAM: COUNT times it
 * writes 256 bytes of its own mark there, then reads the 256 bytes back.
 * Other programs write theirs at the same time, so a read may find any
 * program's mark, but always one mark whole.
 *
 *   hammer MARK COUNT     MARK 1 to 255
 *
 * Exit status: 0 when every call answered whole, 1 when a call failed, 3
 * when a read found marks mixed, 2 for a bad argument. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kBlock = 256 };
static const off_t kSramBase = 0x1f300000;

static int access_block(unsigned char *bytes, int is_write) {
  const int fd = open("/dev/tz58_mainbus_drv", O_RDWR);
  if (fd < 0) return -1;
  const int ok = lseek(fd, kSramBase, SEEK_SET) == kSramBase &&
                 (is_write ? write(fd, bytes, kBlock) : read(fd, bytes, kBlock)) == kBlock;
  return close(fd) == 0 && ok ? 0 : -1;
}

int main(int argc, char **argv) {
  const long mark = argc == 3 ? atol(argv[1]) : 0;
  const long count = argc == 3 ? atol(argv[2]) : 0;
  if (mark < 1 || mark > 255 || count < 1) return 2;
  unsigned char mine[kBlock];
  memset(mine, (int)mark, sizeof mine);
  for (long i = 0; i < count; ++i) {
    unsigned char seen[kBlock];
    memset(seen, 0, sizeof seen);
    if (access_block(mine, 1) != 0 || access_block(seen, 0) != 0) return 1;
    for (int b = 1; b < kBlock; ++b) {
      if (seen[b] != seen[0]) return 3;
    }
    if (seen[0] == 0) return 3;
  }
  return 0;
}
