/*
 * Prepares the arguments and environment for starting a program on the shelf, without starting it.
 * program_start takes the environment by value, splits the emulator's words, and lets their
 * presence decide where the preload library is named: LD_PRELOAD without an emulator, QEMU_SET_ENV
 * with one. pointers_to then turns the finished strings into the arrays exec wants.
 */
#include "tool/program_start.h"

#include <dlfcn.h>

extern char **environ;

namespace shelfsim {

namespace {

// Sets NAME=value in env, where it stood if it was there.
void set_variable(std::vector<std::string> &env, std::string_view name, const std::string &value) {
  const std::string entry = std::string(name) + "=" + value;
  for (std::string &e : env) {
    // The size test makes e[name.size()] a valid character, and the '=' keeps HOME from matching
    // HOMEDIR=/x.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

const std::string *variable(const std::vector<std::string> &env, std::string_view name) {
  for (const std::string &e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return &e;
  }
  return nullptr;
}

}  // namespace

ProgramStart program_start(std::vector<std::string> environment, std::string_view state, std::string_view preload,
                           std::string_view emulator, std::span<const std::string> command) {
  ProgramStart start;
  start.env = std::move(environment);
  set_variable(start.env, "SHELFSIM_STATE", std::string(state));
  start.args = split_words(emulator);
  if (start.args.empty()) {
    std::string value(preload);
    // "LD_PRELOAD=" is 11 characters long, so a longer entry has a value and substr(11) is it; an
    // empty old value adds no stray ':'.
    if (const std::string *old = variable(start.env, "LD_PRELOAD"); old != nullptr && old->size() > 11) {
      value += ":" + old->substr(11);
    }
    if (const std::string runtime = sanitizer_runtime(); !runtime.empty()) value = runtime + ":" + value;
    set_variable(start.env, "LD_PRELOAD", value);
  } else {
    set_variable(start.env, "QEMU_SET_ENV", "LD_PRELOAD=" + std::string(preload));
  }
  start.args.insert(start.args.end(), command.begin(), command.end());
  return start;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string sanitizer_runtime() {
  Dl_info info{};
  void *const symbol = dlsym(RTLD_DEFAULT, "__asan_init");
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string_view file(info.dli_fname);
  // The symbol may lie in the executable itself, so the file has to look like a shared sanitizer
  // library before it is named for preloading.
  if (file.find("asan") == std::string_view::npos || file.find(".so") == std::string_view::npos) return {};
  return std::string(file);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

std::vector<char *> pointers_to(std::vector<std::string> &words) {
  std::vector<char *> out;
  // The pointers lead into the strings' own buffers, so words must outlive the result and stay
  // unchanged while it is used.
  for (std::string &w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace shelfsim
