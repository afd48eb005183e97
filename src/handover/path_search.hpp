// Starting a program found along a PATH value, with the C library's rules
// but with an environment block of the caller's instead of the process's.
#pragma once

#include <span>

namespace exec_handoff {

// The default search path of glibc (its _CS_PATH) when PATH is unset.
inline constexpr const char* default_search_path = "/bin:/usr/bin";

// The program's argument vector and environment block, each closed by a
// null pointer: views of storage the caller keeps until the search ends.
struct ExecVectors {
  // The arguments and the null pointer after them.
  std::span<char* const> argv;
  char* const* envp;
};

// One exec of one candidate, with whatever the caller does around it:
// returns the error number the exec left, or `stop` when the attempt failed
// in a step of its own, which ends the search.
class ExecAttempt {
 public:
  static constexpr int stop = -1;
  virtual int run(const char* file, char* const* argv,
                  char* const* envp) noexcept = 0;
  // Whether a file the kernel refused as of no known format (ENOEXEC) is
  // to be started by /bin/sh, as the C library starts it.
  virtual bool runs_as_script(const char* /*file*/) noexcept { return true; }

 protected:
  ExecAttempt() = default;
  ExecAttempt(const ExecAttempt&) = default;
  ExecAttempt& operator=(const ExecAttempt&) = default;
  ~ExecAttempt() = default;
};

using ExecFunction = int (*)(const char* file, char* const* argv,
                             char* const* envp);
int system_execve(const char* file, char* const* argv,
                  char* const* envp) noexcept;

// `path` is the PATH value, or null when the environment has none. Never
// returns when a program starts; otherwise returns the error number the C
// library's execvpe would leave: no search for a name with a slash, ENOENT
// for an empty name, ENAMETOOLONG for a name longer than NAME_MAX, the
// search going on past ENOENT, ENOTDIR, ESTALE, ENODEV and ETIMEDOUT, EACCES
// remembered and reported at the end, /bin/sh for a file of no known format
// (ENOEXEC). An entry of PATH_MAX bytes or more is passed over: no candidate
// is made of it, where glibc would try the bare name in the working
// directory in its place. Returns ExecAttempt::stop when an attempt did.
// Everything it builds is on the heap, whatever the number of arguments.
int exec_searching_path(const char* file, const ExecVectors& vectors,
                        const char* path, ExecAttempt& attempt);

// The same with each attempt a bare exec: the system's execve but in tests,
// which watch the search without starting anything.
int exec_searching_path(const char* file, const ExecVectors& vectors,
                        const char* path, ExecFunction execute = system_execve);

}  // namespace exec_handoff
