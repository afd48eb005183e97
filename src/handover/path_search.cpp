#include "path_search.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace exec_handoff {

namespace {

constexpr const char* shell = "/bin/sh";

// The C library starts a file that the kernel refuses as of no known format
// as a shell script: /bin/sh, the file, then the arguments after the first.
// glibc builds that vector on the calling thread's stack (argc + 2 pointers),
// which a thread with a small fixed stack cannot hold for a long list; here
// it is on the heap.
int exec_as_script(const char* file, const ExecVectors& vectors,
                   ExecAttempt& attempt) {
  const std::span<char* const> argv = vectors.argv;
  std::vector<char*> shell_argv;
  shell_argv.reserve(argv.size() + 2);
  shell_argv.push_back(const_cast<char*>(shell));
  shell_argv.push_back(const_cast<char*>(file));
  // argv.size() counts the closing null pointer: more than 2 means the
  // program was given arguments after argv[0].
  if (argv.size() > 2)
    shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end() - 1);
  shell_argv.push_back(nullptr);
  return attempt.run(shell, shell_argv.data(), vectors.envp);
}

int exec_one(const char* file, const ExecVectors& vectors,
             ExecAttempt& attempt) {
  const int error = attempt.run(file, vectors.argv.data(), vectors.envp);
  if (error == ENOEXEC && attempt.runs_as_script(file)) {
    return exec_as_script(file, vectors, attempt);
  }
  return error;
}

class BareExec final : public ExecAttempt {
 public:
  explicit BareExec(ExecFunction execute) noexcept : execute_(execute) {}
  int run(const char* file, char* const* argv,
          char* const* envp) noexcept override {
    return execute_(file, argv, envp);
  }

 private:
  ExecFunction execute_;
};

bool search_goes_on(int error) noexcept {
  switch (error) {
    case EACCES:
    case ENOENT:
    case ESTALE:
    case ENOTDIR:
    case ENODEV:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

int system_execve(const char* file, char* const* argv,
                  char* const* envp) noexcept {
  ::execve(file, argv, envp);
  return errno;
}

int exec_searching_path(const char* file, const ExecVectors& vectors,
                        const char* path, ExecFunction execute) {
  BareExec attempt(execute);
  return exec_searching_path(file, vectors, path, attempt);
}

int exec_searching_path(const char* file, const ExecVectors& vectors,
                        const char* path, ExecAttempt& attempt) {
  if (*file == '\0') return ENOENT;
  if (std::strchr(file, '/') != nullptr) {
    return exec_one(file, vectors, attempt);
  }

  const std::size_t file_length = ::strnlen(file, NAME_MAX + 1);
  if (file_length > NAME_MAX) return ENAMETOOLONG;

  const std::string_view search = path != nullptr ? path : default_search_path;
  std::string candidate;
  candidate.reserve(PATH_MAX + file_length + 1);
  bool denied = false;
  int last_error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    const std::string_view directory = search.substr(start, end - start);
    // An entry no path could be made of is passed over. glibc tries the
    // bare name in the working directory in its place, which would start a
    // program the PATH never named.
    if (directory.size() < PATH_MAX) {
      // An empty entry is the working directory: the bare name.
      candidate.assign(directory);
      if (!directory.empty()) candidate += '/';
      candidate.append(file, file_length);
      last_error = exec_one(candidate.c_str(), vectors, attempt);
      if (!search_goes_on(last_error)) return last_error;
      if (last_error == EACCES) denied = true;
    }
    if (end == search.size()) break;
    start = end + 1;
  }
  return denied ? EACCES : last_error;
}

}  // namespace exec_handoff
