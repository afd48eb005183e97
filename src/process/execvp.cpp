#include "execvp.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "convert_string.hpp"
#include "error_number.hpp"
#ifdef __GLIBC__
#include "own_stack.hpp"
#endif

namespace exec_handoff {

namespace {

#ifdef __GLIBC__
// When execve fails with ENOEXEC (an executable without a known format, a
// script without `#!`), the C library retries it through /bin/sh with a new
// vector of argc + 2 pointers on the calling thread's stack. A worker's
// stack is fixed (4 MiB, or resourceLimits.stackSizeMb), so a long list
// would run off its end. The engine keeps its own stack limit a margin above
// the real end for native code (192 KiB for Node's workers); a vector up to
// this size and the C library's frames fit in that margin on any thread that
// runs JavaScript. A longer one goes to a stack of its own on the same
// thread, so that everything the exec inherits from the thread (signal mask,
// pending signals) stays what it was.
constexpr std::size_t vector_limit_on_caller_stack = std::size_t{64} * 1024;
// Beside the vector copy: the C library's own frames, its PATH buffer (at
// most PATH_MAX + NAME_MAX bytes) and a signal handler that may run there.
constexpr std::size_t own_stack_margin = std::size_t{256} * 1024;
#endif

struct ExecCall {
  const char* file;
  char* const* vector;
  int error;
};

void call_execvp(void* data) noexcept {
  auto* call = static_cast<ExecCall*>(data);
  ::execvp(call->file, call->vector);
  // Still here: the exec failed. errno at once, before anything can
  // overwrite it.
  call->error = errno;
}

CallError failed(std::string_view call, int number) {
  return CallError(StatusCode::GenericFailure,
                   system_call_reason(call, ErrorNumber::of(number)));
}

}  // namespace

CallError execvp(const Text& file, const TextList& args) {
  // The texts are already C strings: std::string keeps a terminator past
  // size(). What is checked here is that none holds a zero byte of its own,
  // the file first, then the arguments in order.
  auto file_string = c_string_in_place(file);
  if (!file_string) return std::move(file_string.error());

  // The C library takes char* const[] for historical reasons; it does not
  // write through the pointers.
  std::vector<char*> vector;
  vector.reserve(args.size() + 1);
  for (const Text& arg : args) {
    auto arg_string = c_string_in_place(arg);
    if (!arg_string) {
      std::vector<char*>().swap(vector);
      return std::move(arg_string.error());
    }
    vector.push_back(const_cast<char*>(*arg_string));
  }
  vector.push_back(nullptr);

  ExecCall call{*file_string, vector.data(), 0};
#ifdef __GLIBC__
  const std::size_t vector_bytes = vector.size() * sizeof(char*);
  if (vector_bytes <= vector_limit_on_caller_stack) {
    call_execvp(&call);
  } else if (const int mapping = run_on_own_stack(
                 vector_bytes + 2 * sizeof(char*) + own_stack_margin,
                 call_execvp, &call);
             mapping != 0) {
    std::vector<char*>().swap(vector);
    return failed("stack for execvp", mapping);
  }
#else
  // musl's execvp copies no argument vector (it has no ENOEXEC retry): on
  // the stack it puts only one PATH entry's buffer, which fits in any
  // thread's margin, and musl has no makecontext for the stack runner.
  call_execvp(&call);
#endif

  std::vector<char*>().swap(vector);
  return failed("execvp", call.error);
}

}  // namespace exec_handoff
