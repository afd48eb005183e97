// Starting a program found along a PATH value, with the C library's rules
// but with an environment block of the caller's instead of the process's.
#pragma once

#include <vector>

namespace exec_handoff {

// The default search path of glibc (its _CS_PATH) when PATH is unset.
inline constexpr const char* default_search_path = "/bin:/usr/bin";

// The program's argument vector and environment block, each closed by a
// null pointer.
struct ExecVectors {
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// `path` is the PATH value,
// or null when the environment has none. Never returns when a program
// starts; otherwise returns the error number the C library's execvpe would
// leave: no search for a name with a slash, ENOENT for an empty name,
// ENAMETOOLONG for a name longer than NAME_MAX, the search going on past
// ENOENT, ENOTDIR, ESTALE, ENODEV and ETIMEDOUT, EACCES remembered and
// reported at the end, /bin/sh for a file of no known format (ENOEXEC).
// Everything it builds is on the heap, whatever the number of arguments.
//
// `execute` issues one exec and returns the error number it left; it is the
// system's execve but in tests, which watch the search without starting
// anything.
using Executor = int (*)(const char* file, char* const* argv,
                         char* const* envp);
int system_execve(const char* file, char* const* argv,
                  char* const* envp) noexcept;

int exec_searching_path(const char* file, const ExecVectors& vectors,
                        const char* path, Executor execute = system_execve);

}  // namespace exec_handoff
