/* bench_copy_floor FROM TO: the floor under an image copy into the flash:
 * what dd bs=8192 conv=fsync does, FROM copied into TO (made or emptied) in
 * reads and writes of 8192 bytes, then TO's data forced to the disk. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: bench_copy_floor FROM TO\n", stderr);
    return 2;
  }
  const int in = open(argv[1], O_RDONLY);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) {
    perror("bench_copy_floor");
    return 1;
  }
  static char block[8192];
  for (;;) {
    const ssize_t got = read(in, block, sizeof block);
    if (got < 0) {
      perror("bench_copy_floor");
      return 1;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = write(out, block + done, (size_t)(got - done));
      if (n <= 0) {
        perror("bench_copy_floor");
        return 1;
      }
      done += n;
    }
  }
  if (fsync(out) != 0 || close(out) != 0) {
    perror("bench_copy_floor");
    return 1;
  }
  close(in);
  return 0;
}
