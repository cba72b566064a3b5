// libFuzzer target: shelfsim's command line. Each input is one command line,
// a word per line (or NUL-separated), run in-process on a scratch shelf with
// the tool's own dispatcher, under AddressSanitizer and
// UndefinedBehaviorSanitizer.
//
// The target keeps the tool inside its scratch directory: `run` (which would
// start a program) and `watch` (which runs until interrupted) are left out,
// a state directory cannot be named, and every file name is taken as a file
// in the scratch directory.
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tool.h"

namespace {

constexpr std::size_t kMaxWords = 24;

char g_dir[] = "/tmp/shelfsim-args-fuzz-XXXXXX";

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// The scratch shelf goes when the fuzzer ends.
void remove_scratch() { nftw(g_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (mkdtemp(g_dir) == nullptr || chdir(g_dir) != 0) std::abort();
  std::atexit(remove_scratch);
  setenv("SHELFSIM_STATE", g_dir, 1);
  // Loads read standard input; dumps and reports go nowhere.
  const int null_in = open("/dev/null", O_RDONLY);
  const int null_out = open("/dev/null", O_WRONLY);
  if (null_in < 0 || null_out < 0 || dup2(null_in, 0) < 0 || dup2(null_out, 1) < 0) std::abort();
  close(null_in);
  close(null_out);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == '\n' || data[i] == '\0') {
      words.push_back(word);
      word.clear();
      if (words.size() > kMaxWords) return 0;
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!words.empty() && words.back().empty()) words.pop_back();
  for (std::string &w : words) {
    if (w.starts_with("--state")) return 0;
    if (w.find('/') != std::string::npos) w = "file";
  }
  for (const std::string &w : words) {
    if (w == "run" || w == "watch") return 0;
  }
  std::vector<std::string_view> args(words.begin(), words.end());
  const int status = shelfsim::tool::main_with(args);
  if (status < 0 || status > 2) std::abort();  // every outcome is 0, 1 or 2
  return 0;
}
