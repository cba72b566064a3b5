// morvin_update: the field update tool. Puts a new software image into the
// bank of the boot flash that the card is not running from, reads it back
// and compares it, and only then selects it on trial: the boot loader boots
// it a bounded number of times until the running system confirms it, and
// goes back to the other bank by itself when it is not confirmed. Tells
// what the boot parameter selects, what was booted and what each region
// holds; goes back to the other bank.
//
//   morvin_update status [--json]
//   morvin_update crc IMAGE
//   morvin_update install IMAGE [--raw] [--attempts N] [--force] [--quiet]
//   morvin_update verify IMAGE [--bank 1|2] [--quiet]
//   morvin_update select 1|2 [--image FILE] [--confirmed | --attempts N] [--raw] [--quiet]
//   morvin_update confirm
//
// Every argument is checked before the flash is touched. Exit status 0 for
// success, 1 for a failure (the flash or a file), 2 for a usage error.
//
// Built on the board library's install operations, which print nothing:
// every message is this tool's, on standard error, naming the node, errno
// and the flash offset. Every flash access opens the node, seeks, makes one
// transfer and closes it. Nothing is allocated: the buffers are on the
// stack, the streams' buffers static.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FW_boot_api.h"
#include "FW_flash_api.h"

#ifndef MORVIN_VERSION
// A build that passes no version still compiles, and --version then prints "morvin_update
// unknown".
#define MORVIN_VERSION "unknown"
#endif

namespace {

// The first two double as results inside the program: the subcommands and open_image return
// kSuccess or kFailure and main passes a subcommand's result on as the exit status. kUsage comes
// out of parse by way of usage_error.
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char *kName = "morvin_update";

// The kernel's command line, where the boot loader says what it booted.
constexpr const char *kCommandLine = "/proc/cmdline";
// One install at a time: the lock file's name under ${TMPDIR:-/tmp}.
constexpr const char *kLockName = "morvin_update.lock";

constexpr const char *kHelp =
    "usage: morvin_update status [--json]\n"
    "       morvin_update crc IMAGE\n"
    "       morvin_update install IMAGE [--raw] [--attempts N] [--force] [--quiet]\n"
    "       morvin_update verify IMAGE [--bank 1|2] [--quiet]\n"
    "       morvin_update select 1|2 [--image FILE] [--confirmed | --attempts N] [--raw] [--quiet]\n"
    "       morvin_update confirm\n"
    "       morvin_update --help | --version\n"
    "\n"
    "The field update tool of the NT controller card's boot flash.\n"
    "\n"
    "  status    what the boot parameter selects (on trial or confirmed), what was booted,\n"
    "            and what each region holds: a card image with its release and payload\n"
    "            CRC-32, raw bytes with the CRC-32 of the bytes programmed (the file's),\n"
    "            or erased; --json: the same as one JSON object\n"
    "  crc       the size and file CRC-32 of an image, and a card image's header\n"
    "  install   the A/B update: checks IMAGE (a card image whole, unless --raw), erases\n"
    "            the bank the card is not running from, programs IMAGE into it, reads\n"
    "            every chunk back and compares it, checks the whole bank once more, and\n"
    "            only then selects it on trial; on any failure the selection stays as it\n"
    "            was. With the whole image area running it refuses (see --force)\n"
    "  verify    compares a bank (by default the selected one) with IMAGE, and checks\n"
    "            that the bank holds nothing programmed beyond it\n"
    "  select    selects bank 1 or 2 on trial (back to the other image); refused for a\n"
    "            bank that holds no whole card image (unless --raw), or that does not\n"
    "            hold FILE whole when --image is given\n"
    "  confirm   marks the image on trial good: the boot loader keeps booting it\n"
    "\n"
    "  --raw          IMAGE (or the bank) holds other bytes than a card image\n"
    "  --attempts N   boots on trial before the boot loader goes back, 1 to 15 (3)\n"
    "  --confirmed    select without a trial\n"
    "  --force        install into bank 2 although the whole image area is running\n"
    "  --bank 1|2     the bank verify compares\n"
    "  --image FILE   the image select expects in the bank\n"
    "  --json         status as one JSON object\n"
    "  --quiet, -q    no progress\n"
    "\n"
    "IMAGE or FILE '-' is standard input (a pipe), once. A bank holds 7.5 MiB (7864320 bytes).\n"
    "Exit status: 0 success, 1 failure (nothing selected that did not compare equal),\n"
    "2 usage error.\n";

// Line-buffered standard output from a buffer of its own: the C library
// would otherwise allocate one at the first line.
char stdout_buffer[1024];

// The attribute has the compiler check the arguments of each call against its format string:
// argument 1 is the format, the values start at argument 2.
__attribute__((format(printf, 1, 2))) void failure(const char *format, ...);

void failure(const char *format, ...) {
  // Report lines already printed go out before the reason, so the two keep their order when both
  // streams end in the same terminal or log.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", kName);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

__attribute__((format(printf, 1, 2))) int usage_error(const char *format, ...);

// Returns kUsage so that parse can print the complaint and give up in one return statement.
int usage_error(const char *format, ...) {
  std::fprintf(stderr, "%s: ", kName);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry '%s --help'.\n", kName);
  return kUsage;
}

// ---- What failed at the flash node --------------------------------------------------

// The library's last failed node access in words: "/dev/tz58_flash_drv:
// open failed: No such file or directory (flash offset 0x040000)".
const char *fault_text() {
  static char text[160];
  flash_fault fault{};
  FW_FlashLastFault(&fault);
  const unsigned offset = static_cast<unsigned>(fault.offset);
  const char *cause = fault.error != 0 ? std::strerror(fault.error) : "";
  switch (fault.step) {
    case kFlashStepOpen:
      std::snprintf(text, sizeof text, "%s: open failed: %s (flash offset 0x%06x)", kFlashNode, cause, offset);
      break;
    case kFlashStepSeek:
      if (fault.error != 0) {
        std::snprintf(text, sizeof text, "%s: seek failed: %s (flash offset 0x%06x)", kFlashNode, cause, offset);
      } else {
        std::snprintf(text, sizeof text, "%s: the seek landed at 0x%llx (flash offset 0x%06x)", kFlashNode,
                      static_cast<unsigned long long>(fault.result), offset);
      }
      break;
    case kFlashStepRead:
      std::snprintf(text, sizeof text, "%s: read failed: %s (flash offset 0x%06x)", kFlashNode, cause, offset);
      break;
    case kFlashStepShortRead:
      std::snprintf(text, sizeof text, "%s: the read delivered %lld word(s), fewer than asked (flash offset 0x%06x)",
                    kFlashNode, static_cast<long long>(fault.result), offset);
      break;
    case kFlashStepWrite:
      std::snprintf(text, sizeof text, "%s: the command record was refused: %s (flash offset 0x%06x)", kFlashNode,
                    cause, offset);
      break;
    case kFlashStepReadBack:
      std::snprintf(text, sizeof text, "%s: the word reads back as 0x%04x (flash offset 0x%06x)", kFlashNode,
                    static_cast<unsigned>(fault.result), offset);
      break;
    default:
      std::snprintf(text, sizeof text, "%s", kFlashNode);
      break;
  }
  return text;
}

// ---- The flash layout in words ------------------------------------------------------

const char *region_name(std::uint16_t region) { return FW_BootRegionName(region); }

// The parameter block's four words, and what they say.
struct boot_words {
  std::uint16_t word[kBootWords];
  std::uint16_t selected;
  bool on_trial;
  std::uint16_t attempts;  // allowed
  std::uint16_t used;
};

bool read_words(const char *what, boot_words *words) {
  if (FW_FlashReadBootWords(words->word) != 0) {
    failure("%s: cannot read the boot parameter: %s", what, fault_text());
    return false;
  }
  // The boot loader's own reading of them.
  static const int kNone[kBootRegions] = {kBootImageErased, kBootImageErased, kBootImageErased};
  boot_choice choice{};
  FW_BootChoose(words->word, kNone, &choice);
  words->selected = choice.selected;
  words->on_trial = choice.on_trial != 0;
  words->attempts = choice.attempts;
  words->used = choice.attempts_used;
  return true;
}

// "boot parameter 0x0002: the boot loader starts bank 2, on trial: 0 of 3
// attempts used".
void print_parameter(const boot_words &words) {
  const std::uint16_t parameter = words.word[kBootWordParameter];
  std::printf("boot parameter 0x%04x: the boot loader starts %s%s", parameter, region_name(words.selected),
              parameter == 0xffff ? " (the word is erased)" : "");
  if (words.on_trial) {
    std::printf(", on trial: %u of %u attempts used\n", static_cast<unsigned>(words.used),
                static_cast<unsigned>(words.attempts));
  } else {
    std::printf(", confirmed\n");
  }
}

// ---- What was booted ------------------------------------------------------------------

// What the boot loader told the running kernel. On the development machine
// the kernel's command line carries no such word: nothing was booted from
// this flash.
struct boot_state {
  bool booted;  // the command line names a boot from this flash
  std::uint16_t region;
  int why;
  std::uint16_t left;
};

boot_state read_boot_state() {
  boot_state state{false, kBootRegionNone, kBootOff, 0};
  const int fd = open(kCommandLine, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return state;
  }
  char text[1024];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, text + got, sizeof text - 1 - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
    if (got == sizeof text - 1) {
      break;
    }
  }
  close(fd);
  text[got] = '\0';
  if (FW_BootFromCommandLine(text, &state.region, &state.why, &state.left) == 0 && state.region != kBootRegionNone) {
    state.booted = true;
  }
  return state;
}

// ---- One install at a time ------------------------------------------------------------

// The lock file holds "PID WHAT" of the holder. The kernel's advisory lock
// (flock) is the lock itself: it goes with the process, also when that is
// killed. A kernel built without file locking refuses flock; then the file
// is created exclusively and a holder that no longer runs is taken over.
int lock_fd = -1;
char lock_path[256];
bool lock_by_file = false;

void unlock_at_exit() {
  if (lock_by_file && lock_fd >= 0) {
    unlink(lock_path);
  }
}

// Says who holds the lock: "pid 1234: install bank 2 from image".
void holder_text(int fd, char *text, std::size_t size) {
  char held[200];
  const ssize_t n = pread(fd, held, sizeof held - 1, 0);
  std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
  held[len] = '\0';
  len = std::strcspn(held, "\n");
  held[len] = '\0';
  char *space = std::strchr(held, ' ');
  if (len == 0 || space == nullptr) {
    std::snprintf(text, size, "its pid not yet written");
    return;
  }
  *space = '\0';
  std::snprintf(text, size, "pid %s: %s", held, space + 1);
}

long holder_pid(int fd) {
  char held[32] = {};
  const ssize_t n = pread(fd, held, sizeof held - 1, 0);
  return n > 0 ? std::strtol(held, nullptr, 10) : 0;
}

// Takes the lock for what (e.g. "install bank 2 from image"), or says who
// holds it. Returns true when it is this process's.
bool take_lock(const char *command, const char *what) {
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') {
    dir = "/tmp";
  }
  if (std::snprintf(lock_path, sizeof lock_path, "%s/%s", dir, kLockName) >= static_cast<int>(sizeof lock_path)) {
    failure("%s: the lock file's directory name is too long (TMPDIR); nothing was done", command);
    return false;
  }
  char record[200];
  const int length = std::snprintf(record, sizeof record, "%ld %s\n", static_cast<long>(getpid()), what);
  const std::size_t bytes = length < 0 ? 0 : static_cast<std::size_t>(length) < sizeof record ? static_cast<std::size_t>(length) : sizeof record - 1;
  int fd = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    failure("%s: cannot open the lock file %s: %s; nothing was done", command, lock_path, std::strerror(errno));
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (ftruncate(fd, 0) != 0 || pwrite(fd, record, bytes, 0) != static_cast<ssize_t>(bytes)) {
      failure("%s: cannot write the lock file %s: %s; nothing was done", command, lock_path, std::strerror(errno));
      close(fd);
      return false;
    }
    lock_fd = fd;
    return true;
  }
  char holder[240];
  if (errno == EWOULDBLOCK) {
    holder_text(fd, holder, sizeof holder);
    close(fd);
    failure("%s: another morvin_update is at work on the flash (%s); nothing was done", command, holder);
    return false;
  }
  if (errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOLCK && errno != EINVAL) {
    failure("%s: cannot lock %s: %s; nothing was done", command, lock_path, std::strerror(errno));
    close(fd);
    return false;
  }
  // No file locking in this kernel: the file itself, made by whoever
  // comes first (it is emptied here only when its holder has ended).
  close(fd);
  for (int tries = 0; tries < 2; ++tries) {
    fd = open(lock_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (pwrite(fd, record, bytes, 0) != static_cast<ssize_t>(bytes)) {
        failure("%s: cannot write the lock file %s: %s; nothing was done", command, lock_path, std::strerror(errno));
        close(fd);
        unlink(lock_path);
        return false;
      }
      lock_fd = fd;
      lock_by_file = true;
      std::atexit(unlock_at_exit);
      return true;
    }
    fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    const long pid = holder_pid(fd);
    if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
      holder_text(fd, holder, sizeof holder);
      close(fd);
      failure("%s: another morvin_update is at work on the flash (%s); nothing was done", command, holder);
      return false;
    }
    close(fd);
    unlink(lock_path);  // its holder has ended
  }
  failure("%s: cannot take the lock file %s: %s; nothing was done", command, lock_path, std::strerror(errno));
  return false;
}

// ---- Image files ----------------------------------------------------------------------

struct image_file {
  const char *name;  // as given; "-" is standard input
  int fd;
  bool regular;
  off_t size;        // a regular file's, else -1
};

const char *shown_name(const char *name) { return std::strcmp(name, "-") == 0 ? "standard input" : name; }
const char *shown_name(const image_file &image) { return shown_name(image.name); }

// Opens an image and checks what can be checked before the flash is
// touched: it opens, it is a regular file or a pipe, a regular file is not
// empty and fits a bank. Returns kSuccess or kFailure after the message.
int open_image(const char *what, const char *name, image_file *image, bool check_size) {
  image->name = name;
  image->fd = std::strcmp(name, "-") == 0 ? 0 : open(name, O_RDONLY);
  image->regular = false;
  image->size = -1;
  const char *shown = shown_name(name);
  if (image->fd < 0) {
    failure("%s: cannot open %s: %s", what, shown, std::strerror(errno));
    return kFailure;
  }
  struct stat info {};
  if (fstat(image->fd, &info) != 0) {
    failure("%s: cannot look at %s: %s", what, shown, std::strerror(errno));
    return kFailure;
  }
  if (S_ISREG(info.st_mode)) {
    image->regular = true;
    image->size = info.st_size;
  } else if (!S_ISFIFO(info.st_mode)) {
    failure("%s: %s is not a regular file or a pipe; nothing was written", what, shown);
    return kFailure;
  }
  if (!check_size || !image->regular) {
    return kSuccess;
  }
  if (image->size == 0) {
    failure("%s: %s is empty: an empty image has nothing to boot; nothing was written", what, shown);
    return kFailure;
  }
  if (image->size > static_cast<off_t>(kFlashBankCapacity)) {
    failure("%s: %s holds %lld bytes, more than a bank takes (%u bytes, 7.5 MiB); nothing was written", what,
            shown, static_cast<long long>(image->size), static_cast<unsigned>(kFlashBankCapacity));
    return kFailure;
  }
  return kSuccess;
}

void close_image(const image_file &image) {
  // The test leaves out three cases at once: standard input (0), a failed open (-1), and a zeroed
  // image_file for which no name was given, as in select without --image. The descriptor is not
  // reset here, so an opened image must be closed once only; a second call could close a number
  // that has been given out again.
  if (image.fd > 0) {
    close(image.fd);
  }
}

// ---- Card images -------------------------------------------------------------------------

// FW_BootInspect's reads: from a regular file, or from a region.
int read_file_at(void *context, std::uint32_t at, std::uint8_t *buffer, std::uint32_t n) {
  const int fd = *static_cast<const int *>(context);
  std::uint32_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, buffer + got, n - got, static_cast<off_t>(at) + got);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return -1;
    }
    got += static_cast<std::uint32_t>(r);
  }
  return 0;
}

int read_region_at(void *context, std::uint32_t at, std::uint8_t *buffer, std::uint32_t n) {
  return FW_FlashReadRegion(*static_cast<const std::uint16_t *>(context), at, buffer, n);
}

bool has_card_magic(const std::uint8_t *bytes, std::size_t n) {
  return n >= 4 && bytes[0] == 'M' && bytes[1] == 'C' && bytes[2] == 'I' && (bytes[3] == '1' || bytes[3] == '2');
}

// The card image checks of a regular file, before the flash is touched: a
// file that starts with a card image header must be that image whole (its
// lengths fit a bank and the file, its payload CRC-32 is the header's, its
// initramfs fits the card's RAM); any other file is refused unless raw.
// *image receives what the header says. Returns kSuccess or kFailure after
// the message.
int check_card_file(const char *what, const image_file &file, bool raw, boot_image *image) {
  std::memset(image, 0, sizeof *image);
  image->kind = kBootImageRaw;
  std::uint8_t head[kBootHeaderV2Bytes];
  const std::uint32_t n = file.size < static_cast<off_t>(sizeof head) ? static_cast<std::uint32_t>(file.size)
                                                                     : static_cast<std::uint32_t>(sizeof head);
  if (read_file_at(const_cast<int *>(&file.fd), 0, head, n) != 0) {
    failure("%s: reading %s failed: %s; nothing was written", what, shown_name(file), std::strerror(errno));
    return kFailure;
  }
  if (!has_card_magic(head, n)) {
    if (raw) {
      return kSuccess;
    }
    failure("%s: %s is not a card image (it does not start with MCI1 or MCI2); nothing was written\n"
            "  give --raw to put other bytes into the flash all the same",
            what, shown_name(file));
    return kFailure;
  }
  if (raw) {
    return kSuccess;
  }
  const std::uint32_t size = static_cast<std::uint32_t>(file.size);
  const int kind = FW_BootInspect(read_file_at, const_cast<int *>(&file.fd), size, image);
  const char *shown = shown_name(file);
  switch (kind) {
    case kBootImageWhole:
      break;
    case kBootImageBadLengths:
    case kBootImageRaw:
      failure("%s: %s: its card image header's lengths do not fit: header %u + kernel %u + initramfs %u bytes, "
              "the file holds %u and a bank %u; nothing was written",
              what, shown, static_cast<unsigned>(image->header_bytes), static_cast<unsigned>(image->kernel_bytes),
              static_cast<unsigned>(image->initramfs_bytes), static_cast<unsigned>(size),
              static_cast<unsigned>(kFlashBankCapacity));
      return kFailure;
    case kBootImageBroken:
      failure("%s: %s is a broken card image: its payload CRC-32 is 0x%08x, its header gives 0x%08x; nothing was "
              "written",
              what, shown, static_cast<unsigned>(image->payload_crc32), static_cast<unsigned>(image->header_crc32));
      return kFailure;
    case kBootImageTooLarge:
      failure("%s: %s: its initramfs unpacks to %u bytes, more than the card's RAM (%u bytes); nothing was written",
              what, shown, static_cast<unsigned>(image->unpacked_bytes), static_cast<unsigned>(kBootCardRamBytes));
      return kFailure;
    default:
      failure("%s: reading %s failed: %s; nothing was written", what, shown, std::strerror(errno));
      return kFailure;
  }
  if (image->image_bytes != size) {
    failure("%s: %s holds %u bytes past the card image its header describes (%u bytes); nothing was written", what,
            shown, static_cast<unsigned>(size - image->image_bytes), static_cast<unsigned>(image->image_bytes));
    return kFailure;
  }
  return kSuccess;
}

// ", release \"R\", payload CRC-32 0x..." of a card image, for a result line.
void print_card_image(const boot_image &image) {
  if (image.release[0] != '\0') {
    std::printf(", release \"%s\"", image.release);
  }
  std::printf(", payload CRC-32 0x%08x", static_cast<unsigned>(image.header_crc32));
}

// ---- Progress -------------------------------------------------------------------------

struct progress_state {
  // One of these lives on the stack of the command for the length of one flash call. It travels
  // through that call as the context pointer and carries what on_progress must remember from one
  // report to the next.
  bool quiet;
  bool terminal;
  std::uint16_t region;
  int phase;           // the phase last reported, -1 before the first
  std::uint32_t step;  // the last tenth (or MiB, for a pipe) reported
  double started;      // of the phase, in seconds
  double drawn;        // the terminal line was last drawn then
  bool line_open;      // a terminal line waits for its end
};

double now_seconds() {
  struct timespec t {};
  // The monotonic clock does not jump when the date is set, so rates and remaining times hold
  // during a long transfer.
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const char *phase_name(int phase) {
  switch (phase) {
    case kFlashPhaseErase: return "erasing";
    case kFlashPhaseProgram: return "programming and comparing";
    default: return "comparing";
  }
}

void end_line(progress_state *state) {
  // Does nothing when no line is open, so it can be called after every transfer, on a terminal or
  // not. It has to come before a message or result is printed, which would otherwise land on the
  // end of the progress line.
  if (state->line_open) {
    std::fputc('\n', stderr);
    state->line_open = false;
  }
}

void draw(progress_state *state, int phase, std::uint32_t done, std::uint32_t total, double now) {
  const double elapsed = now - state->started;
  // Worked through: 1048576 of 4194304 bytes after 8 s is 131072 bytes/s, shown as 128.0 KiB/s;
  // the 3145728 bytes left take 24 s, shown as "0:24 left". The guards on elapsed and rate keep
  // both divisions away from zero in the first report of a phase, and at the end no remaining time
  // is shown. Adding 0.5 rounds to the nearest second.
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  char left[32] = "";
  if (total != 0 && rate > 0 && done < total) {
    const unsigned seconds = static_cast<unsigned>(static_cast<double>(total - done) / rate + 0.5);
    std::snprintf(left, sizeof left, ", %u:%02u left", seconds / 60, seconds % 60);
  }
  if (total != 0) {
    // The carriage return goes back to the start of the line and \033[K clears what remains of it,
    // so a shorter text leaves no tail of the longer one before. The percentage is worked out in
    // 64 bits because done * 100 would wrap in 32 bits from 42949673 bytes on.
    std::fprintf(stderr, "\r%s %s: %u of %u bytes, %3u%%, %.1f KiB/s%s\033[K", phase_name(phase),
                 region_name(state->region), static_cast<unsigned>(done), static_cast<unsigned>(total),
                 static_cast<unsigned>(static_cast<std::uint64_t>(done) * 100 / total), rate / 1024, left);
  } else {
    // A total of 0 means the length is not known, as with a pipe, so neither a percentage nor a
    // remaining time can be given.
    std::fprintf(stderr, "\r%s %s: %u bytes, %.1f KiB/s\033[K", phase_name(phase), region_name(state->region),
                 static_cast<unsigned>(done), rate / 1024);
  }
  state->line_open = true;
  state->drawn = now;
}

// On a terminal one line, redrawn at most ten times a second and at the end
// of a phase; elsewhere a line when a phase begins and at every tenth of the
// image (every MiB when its size is not known).
void on_progress(void *context, int phase, std::uint32_t done, std::uint32_t total) {
  // The context must be a progress_state, since nothing checks the cast; install_command and
  // verify_image each pass the one they made with progress_for.
  progress_state *state = static_cast<progress_state *>(context);
  if (state->quiet) {
    return;
  }
  const double now = now_seconds();
  // A new phase closes the terminal line of the one before and starts its own clock, so that the
  // time spent erasing does not lower the rate shown for programming.
  if (phase != state->phase) {
    end_line(state);
    state->phase = phase;
    state->step = 0;
    state->started = now;
    // Zero lies far enough back on the monotonic clock for the first report of the phase to be
    // drawn at once instead of waiting out the tenth of a second.
    state->drawn = 0;
    if (!state->terminal) {
      std::fprintf(stderr, "%s %s\n", phase_name(phase), region_name(state->region));
    }
  }
  const bool finished = phase == kFlashPhaseErase ? done == total && done != 0 : total != 0 && done == total;
  if (state->terminal) {
    // An erase shows no rate or percentage: done only tells its beginning (0) from its end (not
    // 0).
    if (phase == kFlashPhaseErase) {
      std::fprintf(stderr, "\r%s %s%s\033[K", phase_name(phase), region_name(state->region),
                   done == 0 ? "" : ": done");
      state->line_open = true;
    } else if (finished || now - state->drawn >= 0.1) {
      draw(state, phase, done, total, now);
    }
    return;
  }
  if (phase == kFlashPhaseErase) {
    return;
  }
  // With 1000 bytes in all, done 250 gives step 2 and the line "20% (250 of 1000 bytes)". Without
  // a total the shift counts whole MiB: 3145728 bytes give step 3. The product is taken in 64 bits
  // so that it cannot wrap.
  const std::uint32_t step =
      total != 0 ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(done) * 10 / total) : done >> 20;
  // Step 0 prints nothing, as the line at the start of the phase stands for it. When one report
  // passes several tenths, a single line names the last of them.
  if (step > state->step) {
    state->step = step;
    if (total != 0) {
      std::fprintf(stderr, "%s %s: %u%% (%u of %u bytes)\n", phase_name(phase), region_name(state->region),
                   static_cast<unsigned>(step * 10), static_cast<unsigned>(done), static_cast<unsigned>(total));
    } else {
      std::fprintf(stderr, "%s %s: %u bytes\n", phase_name(phase), region_name(state->region),
                   static_cast<unsigned>(done));
    }
  }
}

progress_state progress_for(std::uint16_t region, bool quiet) {
  progress_state state{};
  state.quiet = quiet;
  // Descriptor 2 is the one asked about because progress goes to standard error; redirecting
  // standard output alone keeps the redrawn line.
  state.terminal = isatty(2) == 1;
  state.region = region;
  // No phase has been reported yet, so the first call of on_progress takes the branch for a new
  // phase and sets the clock there.
  state.phase = -1;
  return state;
}

// ---- Reasons ----------------------------------------------------------------------------

// Says what a program or compare pass met, naming the region, the offsets
// and the cause.
void report_transfer(const char *what, std::uint16_t region, const image_file &image, const flash_transfer &t) {
  const char *name = region_name(region);
  const unsigned at = static_cast<unsigned>(t.at);
  const unsigned offset = static_cast<unsigned>(t.offset);
  switch (t.failure) {
    case kFlashFailFile:
      failure("%s: reading %s failed after %u bytes: %s", what, shown_name(image), at, std::strerror(errno));
      break;
    case kFlashFailEmpty:
      failure("%s: %s is empty: an empty image has nothing to boot", what, shown_name(image));
      break;
    case kFlashFailTooLarge:
      failure("%s: %s holds more than %s takes (%u bytes)", what, shown_name(image), name, at);
      break;
    case kFlashFailErase:
      failure("%s: %s: the erase failed (from flash offset 0x%06x): %s", what, name, offset, fault_text());
      break;
    case kFlashFailProgram:
      failure("%s: %s: programming failed at flash offset 0x%06x (image byte 0x%x): %s", what, name, offset, at,
              fault_text());
      break;
    case kFlashFailRead:
      failure("%s: %s: reading the flash back failed at flash offset 0x%06x (image byte 0x%x): %s", what, name, offset,
              at, fault_text());
      break;
    case kFlashFailDiffers:
      failure("%s: %s differs from %s at image byte 0x%x (flash offset 0x%06x): 0x%02x expected, 0x%02x found", what,
              name, shown_name(image), at, offset, t.expected, t.found);
      break;
    default:
      failure("%s: %s cannot be used", what, name);
      break;
  }
}

// Checks that region holds nothing programmed past its first bytes bytes
// and that those have the CRC-32 crc: the whole region read once, so that
// a writer that slipped in since the compare shows. False after the reason.
bool check_whole_region(const char *what, std::uint16_t region, const image_file &image, std::uint32_t bytes,
                        std::uint32_t crc) {
  flash_region_check check{};
  if (FW_FlashCheckRegion(region, bytes, &check) != 0) {
    failure("%s: %s cannot be read: %s", what, region_name(region), fault_text());
    return false;
  }
  if (check.crc32 != crc) {
    failure("%s: %s no longer holds %s: the CRC-32 of its first %u bytes is 0x%08x, the image's 0x%08x (another "
            "writer?)",
            what, region_name(region), shown_name(image), static_cast<unsigned>(bytes),
            static_cast<unsigned>(check.crc32), static_cast<unsigned>(crc));
    return false;
  }
  if (check.beyond_offset != kFlashBytes) {
    failure("%s: %s holds more than %s: image byte 0x%x (flash offset 0x%06x) is programmed, past its %u bytes", what,
            region_name(region), shown_name(image), static_cast<unsigned>(check.beyond),
            static_cast<unsigned>(check.beyond_offset), static_cast<unsigned>(bytes));
    return false;
  }
  return true;
}

// Compares region with the image (read to its end, then closed), showing
// progress, then checks that the region holds nothing beyond it; false
// after saying where they differ.
bool verify_image(const char *what, const image_file &image, std::uint16_t region, bool quiet,
                  flash_transfer *result) {
  progress_state progress = progress_for(region, quiet);
  const int verified = FW_FlashVerifyFile(image.fd, region, on_progress, &progress, result);
  end_line(&progress);
  close_image(image);
  if (verified != 0) {
    report_transfer(what, region, image, *result);
    return false;
  }
  return check_whole_region(what, region, image, result->bytes, result->crc32);
}

// ---- What each region holds ---------------------------------------------------------------

struct region_view {
  std::uint16_t region;
  flash_region_status status;  // the bytes programmed, and their (the file's) CRC-32
  boot_image image;            // as the boot loader sees it
};

bool look_at(const char *what, std::uint16_t region, region_view *view) {
  view->region = region;
  if (FW_FlashRegionStatus(region, &view->status) != 0) {
    failure("%s: %s cannot be read: %s", what, region_name(region), fault_text());
    return false;
  }
  std::uint16_t context = region;
  FW_BootInspect(read_region_at, &context, view->status.capacity, &view->image);
  if (view->image.kind == kBootImageUnreadable) {
    failure("%s: %s cannot be read: %s", what, region_name(region), fault_text());
    return false;
  }
  return true;
}

// The words of a region's state, as status and status --json name it.
const char *kind_word(const region_view &view) {
  switch (view.image.kind) {
    case kBootImageWhole: return "card-image";
    case kBootImageErased: return "erased";
    case kBootImageRaw: return "raw";
    case kBootImageBadLengths:
    case kBootImageBroken:
      return view.status.used < view.image.image_bytes && view.image.kind == kBootImageBroken ? "cut-short" : "broken";
    case kBootImageTooLarge: return "too-large";
    default: return "unreadable";
  }
}

void print_region(const region_view &view, bool selected) {
  const flash_region_status &s = view.status;
  const boot_image &image = view.image;
  std::printf("%s%s: ", region_name(view.region), selected ? " (selected)" : "");
  if (s.used == 0) {
    std::printf("erased throughout\n");
    return;
  }
  std::printf("%u bytes, programmed up to flash offset 0x%06x, file CRC-32 0x%08x; ", static_cast<unsigned>(s.used),
              static_cast<unsigned>(s.end), static_cast<unsigned>(s.crc32));
  const char *word = kind_word(view);
  if (image.kind == kBootImageWhole) {
    std::printf("a whole card image (MCI%u)", static_cast<unsigned>(image.version));
    print_card_image(image);
    std::printf("\n");
  } else if (std::strcmp(word, "cut-short") == 0) {
    std::printf("a card image cut short: its header gives %u bytes\n", static_cast<unsigned>(image.image_bytes));
  } else if (image.kind == kBootImageBroken) {
    std::printf("a broken card image: payload CRC-32 0x%08x, its header gives 0x%08x\n",
                static_cast<unsigned>(image.payload_crc32), static_cast<unsigned>(image.header_crc32));
  } else {
    std::printf("%s\n", FW_BootKindText(image.kind));
  }
}

// ---- Subcommands ----------------------------------------------------------------------

// The bank an install takes: the other of the one the card runs from; on
// the development machine, where nothing was booted, the other of the one
// the boot parameter selects.
std::uint16_t running_region(const boot_state &boot, const boot_words &words) {
  return boot.booted ? boot.region : words.selected;
}

void print_json_string(const char *text) {
  std::putchar('"');
  for (const char *p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      std::printf("\\%c", c);
    } else if (c < 0x20) {
      std::printf("\\u%04x", c);
    } else {
      std::putchar(c);
    }
  }
  std::putchar('"');
}

int status_command(bool json) {
  boot_words words{};
  if (!read_words("status", &words)) {
    return kFailure;
  }
  const boot_state boot = read_boot_state();
  region_view views[kBootRegions] = {};
  const bool whole_shown = words.selected == kFlashRegionWhole || (boot.booted && boot.region == kFlashRegionWhole);
  for (std::uint16_t r = 0; r < kBootRegions; ++r) {
    if ((r != kFlashRegionWhole || whole_shown) && !look_at("status", r, &views[r])) {
      return kFailure;
    }
  }
  int kinds[kBootRegions] = {};
  for (int r = 0; r < kBootRegions; ++r) kinds[r] = views[r].image.kind;
  if (!whole_shown) kinds[kFlashRegionWhole] = kBootImageErased;
  boot_choice choice{};
  FW_BootChoose(words.word, kinds, &choice);
  const std::uint16_t running = running_region(boot, words);
  const bool install_refused = running == kFlashRegionWhole;
  const std::uint16_t target = FW_BootOtherRegion(running);

  if (json) {
    std::printf("{\"parameter\":%u,\"selected\":%u,\"confirmed\":%s,\"attempts\":%u,\"attempts_used\":%u,",
                static_cast<unsigned>(words.word[kBootWordParameter]), static_cast<unsigned>(words.selected),
                words.on_trial ? "false" : "true", static_cast<unsigned>(words.attempts),
                static_cast<unsigned>(words.used));
    if (boot.booted) {
      std::printf("\"booted\":{\"region\":%u,\"why\":\"%s\",\"attempts_left\":%u},", static_cast<unsigned>(boot.region),
                  FW_BootWhyWord(boot.why), static_cast<unsigned>(boot.left));
    } else {
      std::printf("\"booted\":null,");
    }
    std::printf("\"next_boot\":{\"region\":");
    if (choice.booted == kBootRegionNone) std::printf("null"); else std::printf("%u", static_cast<unsigned>(choice.booted));
    std::printf(",\"why\":\"%s\"},\"regions\":[", FW_BootWhyWord(choice.why));
    bool first = true;
    for (std::uint16_t r = 0; r < kBootRegions; ++r) {
      if (r == kFlashRegionWhole && !whole_shown) continue;
      const region_view &v = views[r];
      std::printf("%s{\"region\":%u,\"name\":\"%s\",\"state\":\"%s\",\"bytes\":%u,\"file_crc32\":",
                  first ? "" : ",", static_cast<unsigned>(r), region_name(r), kind_word(v),
                  static_cast<unsigned>(v.status.used));
      if (v.status.used == 0) std::printf("null"); else std::printf("\"0x%08x\"", static_cast<unsigned>(v.status.crc32));
      std::printf(",\"end\":");
      if (v.status.used == 0) std::printf("null"); else std::printf("\"0x%06x\"", static_cast<unsigned>(v.status.end));
      if (v.image.version != 0) {
        std::printf(",\"format\":\"MCI%u\",\"image_bytes\":%u,\"release\":", static_cast<unsigned>(v.image.version),
                    static_cast<unsigned>(v.image.image_bytes));
        print_json_string(v.image.release);
        std::printf(",\"payload_crc32\":\"0x%08x\"", static_cast<unsigned>(v.image.header_crc32));
      }
      std::printf("}");
      first = false;
    }
    std::printf("],\"install\":");
    if (install_refused) std::printf("null"); else std::printf("%u", static_cast<unsigned>(target));
    std::printf("}\n");
    return kSuccess;
  }

  print_parameter(words);
  if (!boot.booted) {
    std::printf("booted: nothing from this flash (not running on the card)\n");
  } else if (boot.why == kBootTrial) {
    std::printf("booted: %s on trial, %u attempt(s) left\n", region_name(boot.region), static_cast<unsigned>(boot.left));
  } else if (boot.why == kBootFallback) {
    std::printf("booted: %s as a fallback: %s did not boot\n", region_name(boot.region),
                region_name(FW_BootOtherRegion(boot.region)));
  } else if (boot.why == kBootLast) {
    std::printf("booted: %s, its trial spent, since the other bank holds nothing bootable\n", region_name(boot.region));
  } else {
    std::printf("booted: %s\n", region_name(boot.region));
  }
  for (std::uint16_t r = 0; r < kBootRegions; ++r) {
    if (r != kFlashRegionWhole || whole_shown) print_region(views[r], r == words.selected);
  }
  char line[200];
  if (FW_BootLine(&choice, line, sizeof line) > 0) {
    std::printf("next boot: %s\n", line);
  }
  if (install_refused) {
    std::printf("install: refused while the whole image area is %s (see morvin_update --help)\n",
                boot.booted ? "running" : "selected");
  } else {
    std::printf("install: goes to %s\n", region_name(target));
  }
  return kSuccess;
}

int crc_command(const char *name) {
  image_file image{};
  if (open_image("crc", name, &image, false) != kSuccess) {
    close_image(image);
    return kFailure;
  }
  std::uint8_t chunk[8192];
  std::uint8_t head[kBootHeaderV2Bytes];
  std::uint32_t head_bytes = 0;
  std::uint32_t crc = 0;
  std::uint64_t bytes = 0;
  // The CRC a bank shows for this image: up to its last byte that is not
  // 0xff, since programmed 0xff reads as erased flash.
  std::uint32_t shown_crc = 0;
  std::uint64_t shown_bytes = 0;
  for (;;) {
    const ssize_t got = read(image.fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      failure("crc: reading %s failed after %llu bytes: %s", shown_name(image), static_cast<unsigned long long>(bytes),
              std::strerror(errno));
      close_image(image);
      return kFailure;
    }
    if (got == 0) {
      break;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(got);
    for (std::uint32_t i = 0; i < n && head_bytes < sizeof head; ++i) head[head_bytes++] = chunk[i];
    // The file's CRC as it stands after the chunk's last byte that is not
    // 0xff is the one the bank shows.
    std::uint32_t last = n;
    while (last > 0 && chunk[last - 1] == 0xff) {
      --last;
    }
    crc = FW_FlashCrc32(crc, chunk, last);
    if (last > 0) {
      shown_crc = crc;
      shown_bytes = bytes + last;
    }
    crc = FW_FlashCrc32(crc, chunk + last, n - last);
    bytes += n;
  }
  close_image(image);
  std::printf("%s: %llu bytes, file CRC-32 0x%08x\n", shown_name(image), static_cast<unsigned long long>(bytes),
              static_cast<unsigned>(crc));
  boot_image card{};
  if (has_card_magic(head, head_bytes) && FW_BootParseHeader(head, head_bytes, kFlashBankCapacity, &card) == 0) {
    std::printf("  a card image (MCI%u): kernel %u bytes, initramfs %u bytes", static_cast<unsigned>(card.version),
                static_cast<unsigned>(card.kernel_bytes), static_cast<unsigned>(card.initramfs_bytes));
    print_card_image(card);
    std::printf(" (its header's)\n");
  }
  if (shown_bytes != bytes) {
    if (shown_bytes == 0) {
      std::printf("  every byte is 0xff: a bank holding it shows as erased throughout\n");
    } else {
      std::printf("  ends with %llu bytes of 0xff: status shows a bank holding it as %llu bytes, file CRC-32 0x%08x\n",
                  static_cast<unsigned long long>(bytes - shown_bytes), static_cast<unsigned long long>(shown_bytes),
                  static_cast<unsigned>(shown_crc));
    }
  }
  return kSuccess;
}

// Puts the words that stood before back after a failed selection: the
// region they selected, confirmed when it was confirmed.
void restore_selection(const boot_words &before) {
  boot_words now{};
  if (FW_FlashReadBootWords(now.word) == 0 && std::memcmp(now.word, before.word, sizeof now.word) == 0) {
    return;
  }
  FW_FlashSelectBoot(before.selected, before.on_trial ? before.attempts : 0);
}

// Selects region (on trial for attempts boots, confirmed for 0); on a
// failure says so and puts the old selection back. what names the caller.
bool select_boot(const char *what, std::uint16_t region, std::uint16_t attempts, const boot_words &before,
                 const char *lead) {
  if (FW_FlashSelectBoot(region, attempts) == 0) {
    return true;
  }
  char cause[160];
  std::snprintf(cause, sizeof cause, "%s", fault_text());
  restore_selection(before);
  boot_words after{};
  if (FW_FlashReadBootWords(after.word) == 0) {
    read_words(what, &after);
    failure("%s: %s: %s; boot parameter 0x%04x: the boot loader starts %s", what, lead, cause,
            after.word[kBootWordParameter], region_name(after.selected));
  } else {
    failure("%s: %s: %s; the boot parameter cannot be read back", what, lead, cause);
  }
  return false;
}

int install_command(const char *name, bool force, bool raw, std::uint16_t attempts, bool quiet) {
  image_file image{};
  if (open_image("install", name, &image, true) != kSuccess) {
    close_image(image);
    return kFailure;
  }
  boot_image card{};
  if (image.regular && check_card_file("install", image, raw, &card) != kSuccess) {
    close_image(image);
    return kFailure;
  }
  char what[300];
  std::snprintf(what, sizeof what, "install %s", shown_name(image));
  if (!take_lock("install", what)) {
    close_image(image);
    return kFailure;
  }
  boot_words words{};
  if (!read_words("install", &words)) {
    close_image(image);
    return kFailure;
  }
  const boot_state boot = read_boot_state();
  const std::uint16_t running = running_region(boot, words);
  if (running == kFlashRegionWhole && !force) {
    failure(
        "install: the whole image area is %s (boot parameter 0x%04x): the running image starts in bank 1 "
        "and may reach into bank 2, and a bank 2 that reads erased proves nothing, since an image's padding reads "
        "the same; nothing was written\n"
        "  when the running image fits in bank 1 (7.5 MiB), select it there first: morvin_update select 1 --image "
        "RUNNING\n"
        "  or install into bank 2 all the same with --force: a power cut before the install ends then leaves no "
        "bootable image if the running one reaches into bank 2",
        boot.booted ? "running" : "selected", words.word[kBootWordParameter]);
    close_image(image);
    return kFailure;
  }
  const std::uint16_t target = FW_BootOtherRegion(running);
  progress_state progress = progress_for(target, quiet);
  flash_transfer result{};
  const int programmed = FW_FlashProgramBank(image.fd, target, on_progress, &progress, &result);
  end_line(&progress);
  close_image(image);
  char kept[120];
  std::snprintf(kept, sizeof kept, "%s: install: nothing selected: %s stays selected (boot parameter 0x%04x)\n", kName,
                region_name(words.selected), words.word[kBootWordParameter]);
  if (programmed != 0) {
    report_transfer("install", target, image, result);
    std::fputs(kept, stderr);
    return kFailure;
  }
  // The whole bank once more: the image and nothing else.
  if (!check_whole_region("install", target, image, result.bytes, result.crc32)) {
    std::fputs(kept, stderr);
    return kFailure;
  }
  // From a pipe the card image checks are made on the bank.
  if (!image.regular && !raw) {
    region_view view{};
    if (!look_at("install", target, &view)) {
      std::fputs(kept, stderr);
      return kFailure;
    }
    if (view.image.kind != kBootImageWhole || view.image.image_bytes != result.bytes) {
      failure("install: %s is not a whole card image (%s): %s", shown_name(image),
              view.image.kind == kBootImageWhole ? "bytes past its image" : FW_BootKindText(view.image.kind),
              "give --raw to put other bytes into the flash all the same");
      std::fputs(kept, stderr);
      return kFailure;
    }
    card = view.image;
  }
  char lead[120];
  std::snprintf(lead, sizeof lead, "%s holds the image whole, but selecting it failed", region_name(target));
  if (!select_boot("install", target, attempts, words, lead)) {
    return kFailure;
  }
  std::printf("%s: installed %s, %u bytes, file CRC-32 0x%08x", region_name(target), shown_name(image),
              static_cast<unsigned>(result.bytes), static_cast<unsigned>(result.crc32));
  if (card.kind == kBootImageWhole && card.version != 0) {
    print_card_image(card);
  }
  std::printf("\n");
  boot_words after{};
  if (read_words("install", &after)) {
    print_parameter(after);
  }
  return kSuccess;
}

int verify_command(const char *name, int bank, bool quiet) {
  image_file image{};
  if (open_image("verify", name, &image, false) != kSuccess) {
    close_image(image);
    return kFailure;
  }
  // Without a bank named, the selected one.
  boot_words words{};
  if (bank == 0 && !read_words("verify", &words)) {
    close_image(image);
    return kFailure;
  }
  const std::uint16_t region = bank != 0 ? static_cast<std::uint16_t>(bank) : words.selected;
  flash_transfer result{};
  if (!verify_image("verify", image, region, quiet, &result)) {
    return kFailure;
  }
  std::printf("%s holds %s whole: %u bytes, file CRC-32 0x%08x\n", region_name(region), shown_name(image),
              static_cast<unsigned>(result.bytes), static_cast<unsigned>(result.crc32));
  return kSuccess;
}

int select_command(std::uint16_t bank, const char *name, bool raw, std::uint16_t attempts, bool quiet) {
  image_file image{};
  if (name != nullptr && open_image("select", name, &image, false) != kSuccess) {
    close_image(image);
    return kFailure;
  }
  char what[300];
  std::snprintf(what, sizeof what, "select %s", region_name(bank));
  if (!take_lock("select", what)) {
    close_image(image);
    return kFailure;
  }
  boot_words words{};
  if (!read_words("select", &words)) {
    close_image(image);
    return kFailure;
  }
  region_view view{};
  if (!look_at("select", bank, &view)) {
    std::fprintf(stderr, "%s: select: nothing selected\n", kName);
    close_image(image);
    return kFailure;
  }
  if (view.status.used == 0) {
    failure("select: %s is erased throughout: it has nothing to boot; nothing selected", region_name(bank));
    close_image(image);
    return kFailure;
  }
  if (view.image.kind != kBootImageWhole && !raw) {
    failure("select: %s holds %s: the boot loader would not boot it; nothing selected\n"
            "  give --raw to select it all the same",
            region_name(bank), FW_BootKindText(view.image.kind));
    close_image(image);
    return kFailure;
  }
  if (name != nullptr) {
    flash_transfer result{};
    if (!verify_image("select", image, bank, quiet, &result)) {
      std::fprintf(stderr, "%s: select: nothing selected\n", kName);
      return kFailure;
    }
  }
  const bool same_state = attempts == 0 ? !words.on_trial : true;
  if (words.word[kBootWordParameter] == bank && same_state) {
    std::printf("%s is selected already\n", region_name(bank));
    print_parameter(words);
    return kSuccess;
  }
  char lead[80];
  std::snprintf(lead, sizeof lead, "selecting %s failed", region_name(bank));
  if (!select_boot("select", bank, attempts, words, lead)) {
    return kFailure;
  }
  boot_words after{};
  if (read_words("select", &after)) {
    print_parameter(after);
  }
  return kSuccess;
}

// The "mark good": the image on trial has come up. In the card only the
// image that the boot parameter selects and that was booted on trial (or
// as the last) is confirmed, never one the boot loader fell back from.
int confirm_command() {
  if (!take_lock("confirm", "confirm")) {
    return kFailure;
  }
  boot_words words{};
  if (!read_words("confirm", &words)) {
    return kFailure;
  }
  if (!words.on_trial) {
    std::printf("%s is confirmed already\n", region_name(words.selected));
    print_parameter(words);
    return kSuccess;
  }
  const boot_state boot = read_boot_state();
  if (boot.booted && (boot.why == kBootFallback || boot.region != words.selected)) {
    failure("confirm: the card runs %s%s, not %s that the boot parameter selects: that one has not come up; "
            "nothing confirmed\n"
            "  select %u --confirmed keeps the running image",
            region_name(boot.region), boot.why == kBootFallback ? " as a fallback" : "", region_name(words.selected),
            static_cast<unsigned>(boot.region));
    return kFailure;
  }
  if (!boot.booted) {
    // By hand on the development machine: what the boot loader would do
    // now decides; a trial it would fall back from is not confirmed.
    region_view selected{};
    if (!look_at("confirm", words.selected, &selected)) {
      return kFailure;
    }
    if (selected.image.kind != kBootImageWhole) {
      failure("confirm: %s holds %s: nothing confirmed", region_name(words.selected),
              FW_BootKindText(selected.image.kind));
      return kFailure;
    }
    if (words.used >= words.attempts) {
      failure("confirm: %s was not confirmed within its %u attempts: the boot loader goes back to %s; nothing "
              "confirmed",
              region_name(words.selected), static_cast<unsigned>(words.attempts),
              region_name(FW_BootOtherRegion(words.selected)));
      return kFailure;
    }
  }
  if (FW_FlashConfirm() != 0) {
    failure("confirm: confirming %s failed: %s", region_name(words.selected), fault_text());
    return kFailure;
  }
  boot_words after{};
  if (read_words("confirm", &after)) {
    print_parameter(after);
  }
  return kSuccess;
}

// ---- The command line -------------------------------------------------------------------

enum class command_kind { kNone, kStatus, kCrc, kInstall, kVerify, kSelect, kConfirm };

struct command_line {
  command_kind command;
  const char *image;  // IMAGE, or select's --image FILE
  int bank;           // select's bank, verify's --bank (0: the selected one)
  bool force;
  bool raw;
  bool json;
  bool confirmed;
  int attempts;       // 0: not given
  bool quiet;
};

bool is(const char *word, const char *name) { return std::strcmp(word, name) == 0; }

// A bank number: exactly "1" or "2".
int bank_number(const char *word) {
  // The whole word must match, so "01", "+1" and "1x" all give 0, which parse turns into a usage
  // error.
  if (is(word, "1")) {
    return 1;
  }
  if (is(word, "2")) {
    return 2;
  }
  return 0;
}

// 1 to 15, in decimal digits only; 0 when it is not.
int attempts_number(const char *word) {
  int n = 0;
  for (const char *p = word; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > kBootMaxAttempts) return 0;
    n = n * 10 + (*p - '0');
  }
  return n >= 1 && n <= kBootMaxAttempts && word[0] != '0' ? n : 0;
}

// An option's value: "--name VALUE" or "--name=VALUE". Returns nullptr when
// the word is not that option; *missing when it is but has no value.
const char *option_value(int argc, char **argv, int *i, const char *option, bool *missing) {
  // For "--bank": "--bank=2" yields "2" with *i unchanged; "--bank" followed by "2" yields "2" and
  // moves *i onto it, so that the loop in parse skips it; "--banks" has an s after the name and is
  // not this option. The next word is taken whatever it is, so "--bank --quiet" ends as a bad
  // bank.
  const char *word = argv[*i];
  const std::size_t length = std::strlen(option);
  if (std::strncmp(word, option, length) != 0) {
    return nullptr;
  }
  if (word[length] == '=') {
    return word + length + 1;
  }
  if (word[length] != '\0') {
    return nullptr;
  }
  if (*i + 1 >= argc) {
    *missing = true;
    // The word itself is returned so that the result is not null and parse enters the option's
    // branch, where it must look at missing before it uses the value.
    return word;
  }
  ++*i;
  return argv[*i];
}

struct command_name {
  const char *word;
  command_kind kind;
};
constexpr command_name kCommands[] = {{"status", command_kind::kStatus},   {"crc", command_kind::kCrc},
                                      {"install", command_kind::kInstall}, {"verify", command_kind::kVerify},
                                      {"select", command_kind::kSelect},   {"confirm", command_kind::kConfirm}};

int parse(int argc, char **argv, command_line *line) {
  *line = command_line{};
  if (argc < 2) {
    return usage_error("a command is needed: status, crc, install, verify, select or confirm");
  }
  const char *command = argv[1];
  for (const command_name &c : kCommands) {
    if (is(command, c.word)) line->command = c.kind;
  }
  if (line->command == command_kind::kNone) {
    return usage_error("unknown command '%s': expected status, crc, install, verify, select or confirm", command);
  }
  const bool installs = line->command == command_kind::kInstall;
  const bool selects = line->command == command_kind::kSelect;

  const char *positional = nullptr;
  const char *image_option = nullptr;
  bool bank_given = false;
  for (int i = 2; i < argc; ++i) {
    const char *word = argv[i];
    const char *value = nullptr;
    bool missing = false;
    if ((is(word, "--quiet") || is(word, "-q")) && line->command != command_kind::kStatus &&
        line->command != command_kind::kConfirm) {
      line->quiet = true;
    } else if (is(word, "--force") && installs) {
      line->force = true;
    } else if (is(word, "--raw") && (installs || selects)) {
      line->raw = true;
    } else if (is(word, "--json") && line->command == command_kind::kStatus) {
      line->json = true;
    } else if (is(word, "--confirmed") && selects) {
      line->confirmed = true;
    } else if ((installs || selects) && (value = option_value(argc, argv, &i, "--attempts", &missing)) != nullptr) {
      if (missing) return usage_error("%s: --attempts needs a number: 1 to 15", command);
      if (line->attempts != 0) return usage_error("%s: --attempts given twice", command);
      line->attempts = attempts_number(value);
      if (line->attempts == 0) return usage_error("%s: bad attempts '%s': expected 1 to 15", command, value);
    } else if (line->command == command_kind::kVerify &&
               (value = option_value(argc, argv, &i, "--bank", &missing)) != nullptr) {
      if (missing) return usage_error("verify: --bank needs a bank: 1 or 2");
      if (bank_given) return usage_error("verify: --bank given twice");
      line->bank = bank_number(value);
      if (line->bank == 0) return usage_error("verify: bad bank '%s': expected 1 or 2", value);
      bank_given = true;
    } else if (selects && (value = option_value(argc, argv, &i, "--image", &missing)) != nullptr) {
      if (missing || *value == '\0') return usage_error("select: --image needs a file (- for standard input)");
      if (image_option != nullptr) return usage_error("select: --image given twice");
      image_option = value;
    } else if (word[0] == '-' && word[1] != '\0') {
      return usage_error("%s: unknown option '%s'", command, word);
    } else if (positional == nullptr) {
      positional = word;
    } else {
      return usage_error("%s: unexpected argument '%s'", command, word);
    }
  }
  if (line->confirmed && line->attempts != 0) {
    return usage_error("select: --confirmed and --attempts exclude each other");
  }

  switch (line->command) {
    case command_kind::kStatus:
    case command_kind::kConfirm:
      if (positional != nullptr) return usage_error("%s: unexpected argument '%s'", command, positional);
      break;
    case command_kind::kCrc:
    case command_kind::kInstall:
    case command_kind::kVerify:
      if (positional == nullptr || *positional == '\0') return usage_error("%s: an image file is needed (- for standard input)", command);
      line->image = positional;
      break;
    case command_kind::kSelect:
      if (positional == nullptr) return usage_error("select: a bank is needed: 1 or 2");
      line->bank = bank_number(positional);
      if (line->bank == 0) return usage_error("select: bad bank '%s': expected 1 or 2", positional);
      line->image = image_option;
      break;
    case command_kind::kNone:
      break;
  }
  return kSuccess;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  if (argc == 2 && (is(argv[1], "--help") || is(argv[1], "-h") || is(argv[1], "help"))) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? kSuccess : kFailure;
  }
  if (argc == 2 && is(argv[1], "--version")) {
    std::printf("%s %s\n", kName, MORVIN_VERSION);
    return std::fflush(stdout) == 0 ? kSuccess : kFailure;
  }
  command_line line{};
  if (parse(argc, argv, &line) != kSuccess) {
    return kUsage;
  }
  const std::uint16_t attempts =
      line.confirmed ? 0 : static_cast<std::uint16_t>(line.attempts != 0 ? line.attempts : kBootDefaultAttempts);
  int status = kFailure;
  switch (line.command) {
    case command_kind::kStatus: status = status_command(line.json); break;
    case command_kind::kCrc: status = crc_command(line.image); break;
    case command_kind::kInstall:
      status = install_command(line.image, line.force, line.raw, attempts, line.quiet);
      break;
    case command_kind::kVerify: status = verify_command(line.image, line.bank, line.quiet); break;
    case command_kind::kSelect:
      status = select_command(static_cast<std::uint16_t>(line.bank), line.image, line.raw, attempts, line.quiet);
      break;
    case command_kind::kConfirm: status = confirm_command(); break;
    case command_kind::kNone: break;
  }
  if (std::fflush(stdout) != 0 && status == kSuccess) {
    status = kFailure;
  }
  return status;
}
