// morvin_update: the field update tool. Puts a new software image into the
// bank of the boot flash that is not selected, reads it back and compares
// it, and only then selects it; tells what the boot parameter selects and
// what each bank holds; goes back to the other bank.
//
//   morvin_update status
//   morvin_update crc IMAGE
//   morvin_update install IMAGE [--force] [--quiet]
//   morvin_update verify IMAGE [--bank 1|2] [--quiet]
//   morvin_update select 1|2 [--image FILE] [--quiet]
//
// Every argument is checked before the flash is touched. Exit status 0 for
// success, 1 for a failure (the flash or a file), 2 for a usage error.
//
// Built on the board library's flash operations only: every flash access
// opens the node, seeks, makes one transfer and closes it; the image file
// is the one descriptor held. Nothing is allocated: the buffers are on the
// stack, the streams' buffers static.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

constexpr const char *kHelp =
    "usage: morvin_update status\n"
    "       morvin_update crc IMAGE\n"
    "       morvin_update install IMAGE [--force] [--quiet]\n"
    "       morvin_update verify IMAGE [--bank 1|2] [--quiet]\n"
    "       morvin_update select 1|2 [--image FILE] [--quiet]\n"
    "       morvin_update --help | --version\n"
    "\n"
    "The field update tool of the NT controller card's boot flash.\n"
    "\n"
    "  status    the boot parameter and what it selects; for each bank (and the whole\n"
    "            image area when it is selected) erased throughout, or programmed up to\n"
    "            which offset, with the CRC-32 of its content up to there\n"
    "  crc       the size and CRC-32 of an image file, to compare with status\n"
    "  install   the A/B update: erases the bank that is not selected, programs IMAGE\n"
    "            into it, reads every chunk back and compares it, and only when the whole\n"
    "            image compared equal selects that bank; on any failure the bank selected\n"
    "            before stays selected. With the whole image area selected it refuses\n"
    "            (see select 1 --image, or --force)\n"
    "  verify    compares a bank (by default what the boot parameter selects) with IMAGE\n"
    "  select    selects bank 1 or 2 (back to the other image); refused for a bank that\n"
    "            is erased throughout, or that does not hold FILE whole when --image is given\n"
    "\n"
    "  --force        install into bank 2 although the whole image area is selected\n"
    "  --bank 1|2     the bank verify compares\n"
    "  --image FILE   the image select expects in the bank\n"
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

// ---- The flash layout in words ------------------------------------------------------

const char *region_name(std::uint16_t region) {
  switch (region) {
    case kFlashRegionBank1: return "bank 1";
    case kFlashRegionBank2: return "bank 2";
    default: return "the whole image area";
  }
}

// What the boot loader starts: the low two bits of the boot parameter, 2
// bank 2, 0 the whole image area, 1 or 3 bank 1.
std::uint16_t selected_region(std::uint16_t parameter) {
  // Only the low two bits count: 0x0002 gives bank 2 and 0x0000 the whole image area, while an
  // erased word, 0xffff, has 3 in those bits and gives bank 1. Install picks its target from this
  // result, so a wrong answer here would aim the erase at the running image.
  switch (parameter & 3U) {
    case 0: return kFlashRegionWhole;
    case 2: return kFlashRegionBank2;
    default: return kFlashRegionBank1;
  }
}

bool read_parameter(std::uint16_t *parameter) {
  // The message is said here, so a caller only has to stop. *parameter is meant to be used only
  // after true.
  if (FW_FlashReadParameter(parameter) != 0) {
    failure("cannot read the boot parameter (flash offset 0x%06x)", static_cast<unsigned>(kFlashParameterOffset));
    return false;
  }
  return true;
}

void print_parameter(std::uint16_t parameter) {
  const std::uint16_t region = selected_region(parameter);
  std::printf("boot parameter 0x%04x: the boot loader starts %s%s\n", parameter, region_name(region),
              parameter == 0xffff ? " (the word is erased)" : "");
}

// ---- Image files ----------------------------------------------------------------------

struct image_file {
  const char *name;  // as given; "-" is standard input
  int fd;
  bool regular;
  off_t size;        // a regular file's, else -1
};

// Opens an image and checks what can be checked before the flash is
// touched: it opens, it is a regular file or a pipe, a regular file is not
// empty and fits a bank. Returns kSuccess or kFailure after the message.
int open_image(const char *what, const char *name, image_file *image, bool check_size) {
  image->name = name;
  // Standard input is taken as descriptor 0 and not opened. On the failures further down the
  // descriptor stays open here: begin_command closes it, which is why image->fd is set before
  // anything can fail.
  image->fd = std::strcmp(name, "-") == 0 ? 0 : open(name, O_RDONLY);
  image->regular = false;
  image->size = -1;
  const char *shown = std::strcmp(name, "-") == 0 ? "standard input" : name;
  if (image->fd < 0) {
    // strerror is evaluated before failure() runs, so the flush in there cannot change the errno
    // that is reported.
    failure("%s: cannot open %s: %s", what, shown, std::strerror(errno));
    return kFailure;
  }
  struct stat info {};
  if (fstat(image->fd, &info) != 0) {
    failure("%s: cannot look at %s: %s", what, shown, std::strerror(errno));
    return kFailure;
  }
  // Only a regular file has a length known in advance. A pipe keeps size -1, and its being empty
  // or too long comes out during the transfer, as kFlashFailEmpty or kFlashFailTooLarge in
  // report_transfer.
  if (S_ISREG(info.st_mode)) {
    image->regular = true;
    image->size = info.st_size;
  } else if (!S_ISFIFO(info.st_mode)) {
    failure("%s: %s is not a regular file or a pipe; nothing was written", what, shown);
    return kFailure;
  }
  // Only install asks for the size check, because it is about to erase a bank. The other commands
  // write no image, so for them any length may go on to be read.
  if (!check_size || !image->regular) {
    return kSuccess;
  }
  if (image->size == 0) {
    failure("%s: %s is empty: an empty image has nothing to boot; nothing was written", what, shown);
    return kFailure;
  }
  // A file of exactly kFlashBankCapacity bytes passes; one byte more is refused.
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

const char *shown_name(const image_file &image) {
  // Looks only at the name, so it still works after close_image. The name must not be null.
  return std::strcmp(image.name, "-") == 0 ? "standard input" : image.name;
}

// The opening the subcommands share, before the flash is written: the image
// opened and checked when one is named, and the boot parameter read when
// parameter is given. On a failure the reason is said, the image is closed
// again and the result is false.
bool begin_command(const char *what, const char *name, bool check_size, image_file *image,
                   std::uint16_t *parameter) {
  // With a null name the image stays as the caller made it, so callers pass it zeroed: fd 0 then
  // makes a later close_image do nothing.
  if (name != nullptr && open_image(what, name, image, check_size) != kSuccess) {
    close_image(*image);
    return false;
  }
  // crc passes no parameter pointer, and neither does verify with --bank, so both get past this
  // point without reading the boot parameter.
  if (parameter != nullptr && !read_parameter(parameter)) {
    close_image(*image);
    return false;
  }
  return true;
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
  // Two positions are at hand: at counts bytes of the image, offset is the place in the flash.
  // Messages about the image file use the first, a failed erase the second, and programming,
  // reading back and comparing give both, so that a fault can be found from either side.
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
      failure("%s: %s: the erase failed (from flash offset 0x%06x)", what, name, offset);
      break;
    case kFlashFailProgram:
      failure("%s: %s: programming failed at flash offset 0x%06x (image byte 0x%x)", what, name, offset, at);
      break;
    case kFlashFailRead:
      failure("%s: %s: reading the flash back failed at flash offset 0x%06x (image byte 0x%x)", what, name, offset,
              at);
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

// Compares region with the image (read to its end, then closed), showing
// progress; false after saying where they differ.
bool verify_image(const char *what, const image_file &image, std::uint16_t region, bool quiet,
                  flash_transfer *result) {
  progress_state progress = progress_for(region, quiet);
  // The line is ended before anything is reported, and the image is closed whether or not it
  // compared equal, so a caller must not close it again. On success the caller takes the byte
  // count and CRC from *result.
  const int verified = FW_FlashVerifyFile(image.fd, region, on_progress, &progress, result);
  end_line(&progress);
  close_image(image);
  if (verified != 0) {
    report_transfer(what, region, image, *result);
    return false;
  }
  return true;
}

// ---- Subcommands ----------------------------------------------------------------------

int show_region(std::uint16_t region, bool selected) {
  flash_region_status status{};
  if (FW_FlashRegionStatus(region, &status) != 0) {
    failure("status: %s cannot be read", region_name(region));
    return kFailure;
  }
  std::printf("%s%s: ", region_name(region), selected ? " (selected)" : "");
  // Zero used bytes also covers a bank programmed with nothing but 0xff, which reads the same as
  // an erased one.
  if (status.used == 0) {
    std::printf("erased throughout\n");
  } else {
    std::printf("%u bytes, programmed up to flash offset 0x%06x, CRC-32 0x%08x\n", static_cast<unsigned>(status.used),
                static_cast<unsigned>(status.end), static_cast<unsigned>(status.crc32));
  }
  return kSuccess;
}

int status_command() {
  std::uint16_t parameter = 0;
  if (!read_parameter(&parameter)) {
    return kFailure;
  }
  print_parameter(parameter);
  const std::uint16_t selected = selected_region(parameter);
  // The whole area comes as an extra line ahead of the banks, and then neither bank is marked as
  // selected. The first region that cannot be read ends the command with a failure.
  if (selected == kFlashRegionWhole && show_region(kFlashRegionWhole, true) != kSuccess) {
    return kFailure;
  }
  if (show_region(kFlashRegionBank1, selected == kFlashRegionBank1) != kSuccess ||
      show_region(kFlashRegionBank2, selected == kFlashRegionBank2) != kSuccess) {
    return kFailure;
  }
  if (selected == kFlashRegionWhole) {
    std::printf("install: refused while the whole image area is selected (see morvin_update --help)\n");
  } else {
    // This is the same choice of target as in install_command; the two have to change together, or
    // status would announce the wrong bank.
    std::printf("install: goes to %s\n", region_name(selected == kFlashRegionBank2 ? kFlashRegionBank1 : kFlashRegionBank2));
  }
  return kSuccess;
}

int crc_command(const char *name) {
  image_file image{};
  if (!begin_command("crc", name, false, &image, nullptr)) {
    return kFailure;
  }
  // The file is taken in pieces, with each CRC fed into the next call starting from 0, so its
  // length does not matter for memory.
  std::uint8_t chunk[8192];
  std::uint32_t crc = 0;
  std::uint64_t bytes = 0;
  // The CRC a bank shows for this image: up to its last byte that is not
  // 0xff, since programmed 0xff reads as erased flash.
  std::uint32_t shown_crc = 0;
  std::uint64_t shown_bytes = 0;
  for (;;) {
    const ssize_t got = read(image.fd, chunk, sizeof chunk);
    if (got < 0) {
      // A read interrupted by a signal before it got any data is simply repeated; it is no error
      // of the file.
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
    crc = FW_FlashCrc32(crc, chunk, n);
    // A 0xff is passed over for now, as it may belong to the tail that status does not count; it
    // enters shown_crc only when a later byte that is not 0xff proves it lies inside the image.
    // For the bytes 41 ff 42 ff ff, the 42 first brings in the one ff before it, then itself:
    // shown_bytes ends at 3 and bytes at 5.
    for (std::uint32_t i = 0; i < n; ++i) {
      if (chunk[i] == 0xff) {
        continue;
      }
      static const std::uint8_t kErased = 0xff;
      // Catches up on the 0xff bytes passed over since the last counted byte. Their number is all
      // that is needed, so a run that began in an earlier chunk is handled the same way.
      for (; shown_bytes < bytes + i; ++shown_bytes) {
        shown_crc = FW_FlashCrc32(shown_crc, &kErased, 1);
      }
      shown_crc = FW_FlashCrc32(shown_crc, chunk + i, 1);
      shown_bytes = bytes + i + 1;
    }
    // Added only after the scan, which needs bytes to be the file offset of the chunk's first
    // byte.
    bytes += n;
  }
  close_image(image);
  std::printf("%s: %llu bytes, CRC-32 0x%08x\n", shown_name(image), static_cast<unsigned long long>(bytes),
              static_cast<unsigned>(crc));
  // The counts differ only when the file ends in 0xff. An empty file has 0 for both and gets just
  // the first line.
  if (shown_bytes != bytes) {
    if (shown_bytes == 0) {
      std::printf("  every byte is 0xff: a bank holding it shows as erased throughout\n");
    } else {
      std::printf("  ends with %llu bytes of 0xff: status shows a bank holding it as %llu bytes, CRC-32 0x%08x\n",
                  static_cast<unsigned long long>(bytes - shown_bytes), static_cast<unsigned long long>(shown_bytes),
                  static_cast<unsigned>(shown_crc));
    }
  }
  return kSuccess;
}

int install_command(const char *name, bool force, bool quiet) {
  image_file image{};
  std::uint16_t parameter = 0;
  if (!begin_command("install", name, true, &image, &parameter)) {
    return kFailure;
  }
  const std::uint16_t selected = selected_region(parameter);
  // --force matters only in this case; with a bank selected it changes nothing.
  if (selected == kFlashRegionWhole && !force) {
    failure(
        "install: the whole image area is selected (boot parameter 0x%04x): the running image starts in bank 1 "
        "and may reach into bank 2, and a bank 2 that reads erased proves nothing, since an image's padding reads "
        "the same; nothing was written\n"
        "  when the running image fits in bank 1 (7.5 MiB), select it there first: morvin_update select 1 --image "
        "RUNNING\n"
        "  or install into bank 2 all the same with --force: a power cut before the install ends then leaves no "
        "bootable image if the running one reaches into bank 2",
        parameter);
    close_image(image);
    return kFailure;
  }
  // Bank 2 selected gives bank 1 as the target. Bank 1 selected gives bank 2, and so does the
  // whole area under --force. A selected bank is therefore never the one that is erased.
  const std::uint16_t target = selected == kFlashRegionBank2 ? kFlashRegionBank1 : kFlashRegionBank2;
  progress_state progress = progress_for(target, quiet);
  flash_transfer result{};
  // The call comes before FW_FlashSelect, and a nonzero result returns before the boot parameter
  // is touched: until the image has been programmed and compared, the old selection stands. result
  // holds the cause after a failure, the size and CRC after a success.
  const int programmed = FW_FlashProgramBank(image.fd, target, on_progress, &progress, &result);
  end_line(&progress);
  close_image(image);
  if (programmed != 0) {
    report_transfer("install", target, image, result);
    std::fprintf(stderr, "%s: install: nothing selected: %s stays selected (boot parameter 0x%04x)\n", kName,
                 region_name(selected), parameter);
    return kFailure;
  }
  if (FW_FlashSelect(target) != 0) {
    // The parameter block's erase or program failed, or the word reads
    // back otherwise: put the old selection back when that is possible.
    std::uint16_t now = 0;
    // The old word is written back only if it no longer reads as it was, so a parameter that
    // survived is not written again. Whether that worked is settled by the read that follows, and
    // the message states what the flash now holds.
    if (FW_FlashReadParameter(&now) != 0 || now != parameter) {
      FW_FlashParameter(parameter);
    }
    std::uint16_t after = 0;
    if (FW_FlashReadParameter(&after) == 0) {
      failure("install: %s holds the image whole, but selecting it failed; boot parameter 0x%04x: the boot loader "
              "starts %s",
              region_name(target), after, region_name(selected_region(after)));
    } else {
      failure("install: %s holds the image whole, but selecting it failed and the boot parameter cannot be read",
              region_name(target));
    }
    return kFailure;
  }
  std::printf("%s: installed %s, %u bytes, CRC-32 0x%08x\n", region_name(target), shown_name(image),
              static_cast<unsigned>(result.bytes), static_cast<unsigned>(result.crc32));
  // The region number is printed as the parameter word, which relies on FW_FlashSelect storing
  // that same number.
  print_parameter(target);
  return kSuccess;
}

int verify_command(const char *name, int bank, bool quiet) {
  image_file image{};
  // Without a bank named, the selected one.
  std::uint16_t parameter = 0;
  if (!begin_command("verify", name, false, &image, bank == 0 ? &parameter : nullptr)) {
    return kFailure;
  }
  // The cast needs the region constants of the banks to equal the bank numbers 1 and 2; main
  // relies on the same for select.
  const std::uint16_t region = bank != 0 ? static_cast<std::uint16_t>(bank) : selected_region(parameter);
  flash_transfer result{};
  if (!verify_image("verify", image, region, quiet, &result)) {
    return kFailure;
  }
  std::printf("%s holds %s whole: %u bytes, CRC-32 0x%08x\n", region_name(region), shown_name(image),
              static_cast<unsigned>(result.bytes), static_cast<unsigned>(result.crc32));
  return kSuccess;
}

int select_command(std::uint16_t bank, const char *name, bool quiet) {
  image_file image{};
  std::uint16_t parameter = 0;
  if (!begin_command("select", name, false, &image, &parameter)) {
    return kFailure;
  }
  // An erased bank is refused before the image is read, so no long compare is started for it.
  // verify_image, which would close the image, has not run yet, so both early returns close it
  // themselves.
  flash_region_status status{};
  if (FW_FlashRegionStatus(bank, &status) != 0) {
    failure("select: %s cannot be read; nothing selected", region_name(bank));
    close_image(image);
    return kFailure;
  }
  if (status.used == 0) {
    failure("select: %s is erased throughout: it has nothing to boot; nothing selected", region_name(bank));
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
  // Both tests are needed for a word that starts the bank without being its plain number: with
  // 0xffff the boot loader starts bank 1, yet select 1 goes on and writes the word. Standing after
  // the checks above, "selected already" is said only of a bank that is not erased and, with
  // --image, holds the file.
  if (selected_region(parameter) == bank && parameter == bank) {
    std::printf("%s is selected already\n", region_name(bank));
    print_parameter(parameter);
    return kSuccess;
  }
  if (FW_FlashSelect(bank) != 0) {
    // The word read at the start may no longer be true after a failed select, so it is read afresh
    // for the message.
    std::uint16_t after = 0;
    if (FW_FlashReadParameter(&after) == 0) {
      failure("select: selecting %s failed; boot parameter 0x%04x: the boot loader starts %s", region_name(bank),
              after, region_name(selected_region(after)));
    } else {
      failure("select: selecting %s failed and the boot parameter cannot be read", region_name(bank));
    }
    return kFailure;
  }
  print_parameter(bank);
  return kSuccess;
}

// ---- The command line -------------------------------------------------------------------

enum class command_kind { kNone, kStatus, kCrc, kInstall, kVerify, kSelect };

// parse starts from all zeros, so image stays null for status and for select without --image. The
// strings are not copied: image points into argv.
struct command_line {
  command_kind command;
  const char *image;  // IMAGE, or select's --image FILE
  int bank;           // select's bank, verify's --bank (0: the selected one)
  bool force;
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

int parse(int argc, char **argv, command_line *line) {
  *line = command_line{};
  if (argc < 2) {
    return usage_error("a command is needed: status, crc, install, verify or select");
  }
  const char *command = argv[1];
  if (is(command, "status")) line->command = command_kind::kStatus;
  else if (is(command, "crc")) line->command = command_kind::kCrc;
  else if (is(command, "install")) line->command = command_kind::kInstall;
  else if (is(command, "verify")) line->command = command_kind::kVerify;
  else if (is(command, "select")) line->command = command_kind::kSelect;
  else return usage_error("unknown command '%s': expected status, crc, install, verify or select", command);

  const char *positional = nullptr;
  const char *image_option = nullptr;
  bool bank_given = false;
  for (int i = 2; i < argc; ++i) {
    const char *word = argv[i];
    const char *value = nullptr;
    bool missing = false;
    // The branches are tried in order, and an option counts only for its own command: "verify X
    // --force" falls through to the unknown option error. A lone "-" has nothing after the dash,
    // so it passes that branch and becomes the positional argument, standard input.
    if (is(word, "--quiet") || is(word, "-q")) {
      line->quiet = true;
    } else if (is(word, "--force") && line->command == command_kind::kInstall) {
      line->force = true;
    } else if (line->command == command_kind::kVerify &&
               (value = option_value(argc, argv, &i, "--bank", &missing)) != nullptr) {
      if (missing) return usage_error("verify: --bank needs a bank: 1 or 2");
      if (bank_given) return usage_error("verify: --bank given twice");
      line->bank = bank_number(value);
      if (line->bank == 0) return usage_error("verify: bad bank '%s': expected 1 or 2", value);
      bank_given = true;
    } else if (line->command == command_kind::kSelect &&
               (value = option_value(argc, argv, &i, "--image", &missing)) != nullptr) {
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

  switch (line->command) {
    case command_kind::kStatus:
      if (positional != nullptr) return usage_error("status: unexpected argument '%s'", positional);
      break;
    case command_kind::kCrc:
    case command_kind::kInstall:
    case command_kind::kVerify:
      // An empty name, as an unset shell variable in quotes gives, is refused here and not left to
      // fail as a file that cannot be opened.
      if (positional == nullptr || *positional == '\0') return usage_error("%s: an image file is needed (- for standard input)", command);
      line->image = positional;
      break;
    case command_kind::kSelect:
      if (positional == nullptr) return usage_error("select: a bank is needed: 1 or 2");
      line->bank = bank_number(positional);
      if (line->bank == 0) return usage_error("select: bad bank '%s': expected 1 or 2", positional);
      line->image = image_option;
      break;
    // Not reached, since a word that is no command has already returned; the case keeps the switch
    // complete.
    case command_kind::kNone:
      break;
  }
  return kSuccess;
}

}  // namespace

int main(int argc, char **argv) {
  // Must come before the first output, as a stream's buffer may only be set before the stream is
  // used.
  std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  // Help and version are taken only as the sole argument; "status --help" goes to parse and is an
  // unknown option there.
  if (argc == 2 && (is(argv[1], "--help") || is(argv[1], "-h") || is(argv[1], "help"))) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? kSuccess : kFailure;
  }
  if (argc == 2 && is(argv[1], "--version")) {
    std::printf("%s %s\n", kName, MORVIN_VERSION);
    return std::fflush(stdout) == 0 ? kSuccess : kFailure;
  }
  command_line line{};
  // parse has already said what is wrong, so only the exit status is left to give. No flash call
  // has been made at this point.
  if (parse(argc, argv, &line) != kSuccess) {
    return kUsage;
  }
  int status = kFailure;
  switch (line.command) {
    case command_kind::kStatus: status = status_command(); break;
    case command_kind::kCrc: status = crc_command(line.image); break;
    case command_kind::kInstall: status = install_command(line.image, line.force, line.quiet); break;
    case command_kind::kVerify: status = verify_command(line.image, line.bank, line.quiet); break;
    case command_kind::kSelect:
      status = select_command(static_cast<std::uint16_t>(line.bank), line.image, line.quiet);
      break;
    case command_kind::kNone: break;
  }
  // A failed flush turns a success into a failure, while a failure from the subcommand stays as it
  // is.
  if (std::fflush(stdout) != 0 && status == kSuccess) {
    status = kFailure;
  }
  return status;
}
