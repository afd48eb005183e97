// The PATH search over arbitrary names, PATH values and errors: the first
// byte of the input picks where the name ends, the rest up to the first
// zero byte is the PATH value, and each exec's error comes from the bytes
// after it in turn. Nothing is started: the exec is a stand-in. Every path
// tried must be the name itself (when it holds a slash), /bin/sh after an
// ENOEXEC, or an entry of PATH, in order, joined to the name; the result
// must be one of the errors answered, or the search's own ENOENT and
// ENAMETOOLONG.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../src/handover/path_search.hpp"

namespace {

constexpr int errors[] = {ENOENT,    EACCES,  ENOTDIR, ESTALE, ENODEV,
                          ETIMEDOUT, ENOEXEC, ELOOP,   E2BIG,  ENAMETOOLONG};

struct Search {
  std::string_view answers;
  std::size_t next = 0;
  std::vector<std::string> tried;
  std::vector<int> answered;
};
Search* search = nullptr;

int stand_in(const char* file, char* const*, char* const*) {
  search->tried.emplace_back(file);
  const unsigned char byte = search->next < search->answers.size()
                                 ? search->answers[search->next++]
                                 : 0;
  const int error = errors[byte % std::size(errors)];
  search->answered.push_back(error);
  return error;
}

[[noreturn]] void mismatch(const char* what, const std::string& detail) {
  std::fprintf(stderr, "path_search_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1,
                               size - 1);
  const std::size_t zero = input.find('\0');
  const std::string_view before = input.substr(0, zero);
  const std::size_t name_length = std::min<std::size_t>(data[0], before.size());
  const std::string file(before.substr(0, name_length));
  const std::string path(before.substr(name_length));
  Search state;
  if (zero != std::string_view::npos) state.answers = input.substr(zero + 1);
  search = &state;
  std::string argument = "argv0";
  char* const argv[] = {argument.data(), nullptr};
  char* const envp[] = {nullptr};
  const int result = exec_handoff::exec_searching_path(
      file.c_str(), {argv, envp}, path.c_str(), stand_in);
  search = nullptr;

  // The candidates the search may make, in order.
  std::vector<std::string> entries;
  if (file.find('/') != std::string::npos) {
    entries.push_back(file);
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = std::min(path.find(':', start), path.size());
      const std::string directory = path.substr(start, end - start);
      if (directory.size() < PATH_MAX)
        entries.push_back(directory.empty() ? file : directory + "/" + file);
      if (end == path.size()) break;
      start = end + 1;
    }
  }
  std::size_t entry = 0;
  bool shell_due = false;
  for (std::size_t i = 0; i < state.tried.size(); ++i) {
    const std::string& tried = state.tried[i];
    if (shell_due) {
      if (tried != "/bin/sh") mismatch("no /bin/sh after ENOEXEC", tried);
      shell_due = false;
      continue;
    }
    while (entry < entries.size() && entries[entry] != tried) ++entry;
    if (entry == entries.size())
      mismatch("tried out of order or not a candidate", tried);
    ++entry;
    shell_due = state.answered[i] == ENOEXEC;
  }
  if (shell_due) mismatch("search ended before /bin/sh after ENOEXEC", file);
  bool answered = result == ENOENT || result == ENAMETOOLONG;
  for (const int error : state.answered) answered = answered || error == result;
  if (!answered) mismatch("result never answered", std::to_string(result));
  return 0;
}
