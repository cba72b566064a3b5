/* A program on the shelf that makes its first node calls in ways programs
 * do: from many threads at the same moment, or around a child started with
 * posix_spawn or vfork and exec while a node is open.
 *
 *   first_calls threads      16 threads released together at their first open
 *   first_calls posix_spawn  a node open across posix_spawn of "first_calls child"
 *   first_calls vfork        the same with vfork and exec, the child first
 *                            copying a descriptor onto every number from 3 to 31
 *   first_calls child        one GPIO read (the started child)
 *
 * Exit status: 0 when every call answered as on the shelf, else the number
 * of the step that did not. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum { kThreads = 16, kAcoLine = 0x3a, kNtVersionLine = 0x4c };

static int read_gpio(unsigned line) {
  const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
  unsigned char level = 0xee;
  if (fd < 0) return -1;
  const int ok = lseek(fd, (off_t)line, SEEK_SET) == (off_t)line && read(fd, &level, 1) == 1 && level <= 1;
  return close(fd) == 0 && ok ? 0 : -1;
}

static pthread_barrier_t g_start;

static void *first_open(void *failed) {
  pthread_barrier_wait(&g_start);
  if (read_gpio(kAcoLine) != 0) *(int *)failed = 1;
  return NULL;
}

static int threads(void) {
  pthread_t t[kThreads];
  int failed[kThreads] = {0};
  if (pthread_barrier_init(&g_start, NULL, kThreads) != 0) return 1;
  for (int i = 0; i < kThreads; ++i) {
    if (pthread_create(&t[i], NULL, first_open, &failed[i]) != 0) return 2;
  }
  int bad = 0;
  for (int i = 0; i < kThreads; ++i) {
    pthread_join(t[i], NULL);
    bad += failed[i];
  }
  return bad == 0 ? 0 : 3;
}

/* Starts the child with `how` while the GPIO node is open, then reads
 * through the node it kept open and closes it. */
static int around_child(const char *self, int use_vfork) {
  const int fd = open("/dev/tz58_gpio_drv", O_RDONLY);
  if (fd < 0) return 1;
  char *const argv[] = {(char *)self, (char *)"child", NULL};
  pid_t pid = -1;
  if (use_vfork) {
    const int spare = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    if (spare < 0) return 2;
    pid = vfork();
    if (pid == 0) {
      /* As a shell sets up its redirections: onto whatever numbers, the
       * shelf's own among them. */
      for (int n = 3; n < 32; ++n) {
        if (n != spare && n != fd) dup2(spare, n);
      }
      execve(self, argv, environ);
      _exit(127);
    }
    close(spare);
  } else if (posix_spawn(&pid, self, NULL, NULL, argv, environ) != 0) {
    pid = -1;
  }
  if (pid < 0) return 3;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 4;
  unsigned char level = 0xee;
  if (lseek(fd, kNtVersionLine, SEEK_SET) != kNtVersionLine || read(fd, &level, 1) != 1 || level > 1) return 5;
  if (close(fd) != 0) return 6;
  return read_gpio(kAcoLine) == 0 ? 0 : 7;
}

int main(int argc, char **argv) {
  if (argc != 2) return 100;
  if (strcmp(argv[1], "threads") == 0) return threads();
  if (strcmp(argv[1], "posix_spawn") == 0) return around_child(argv[0], 0);
  if (strcmp(argv[1], "vfork") == 0) return around_child(argv[0], 1);
  if (strcmp(argv[1], "child") == 0) return read_gpio(kNtVersionLine) == 0 ? 0 : 1;
  return 100;
}
