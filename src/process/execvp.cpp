#include "execvp.hpp"

#include <unistd.h>

#include <cerrno>

#include "c_string_vector.hpp"
#include "convert_string.hpp"
#include "error_number.hpp"
#if defined(__GLIBC__)
#include "own_stack.hpp"
#endif

namespace exec_handoff {

namespace {

// When execve fails with ENOEXEC (an executable without a known format, a
// script without `#!`), glibc retries it through /bin/sh with a new vector
// of argc + 2 pointers on the calling thread's stack. A worker's
// stack is fixed (4 MiB, or resourceLimits.stackSizeMb), so a long list
// would run off its end. The engine keeps its own stack limit a margin above
// the real end for native code (192 KiB for Node's workers); a vector up to
// this size and the C library's frames fit in that margin on any thread that
// runs JavaScript. A longer one goes to a stack of its own on the same
// thread, so that everything the exec inherits from the thread (signal mask,
// pending signals) stays what it was.
#if defined(__GLIBC__)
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

CallError execvp(const Text& file, TextList args) {
  // The file is already a C string: std::string keeps a terminator past
  // size(). What is checked here is that it holds no zero byte of its own,
  // then the same of the arguments, in order.
  auto file_string = c_string_in_place(file);
  if (!file_string) return std::move(file_string.error());
  auto vector = c_string_vector(std::move(args));
  if (!vector) return std::move(vector.error());

  ExecCall call{*file_string, vector->data(), 0};
#if defined(__GLIBC__)
  // The pointers and the null that closes them.
  const std::size_t vector_bytes = (vector->size() + 1) * sizeof(char*);
  if (vector_bytes <= vector_limit_on_caller_stack) {
    call_execvp(&call);
  } else if (const int mapping = run_on_own_stack(
                 vector_bytes + 2 * sizeof(char*) + own_stack_margin,
                 call_execvp, &call);
             mapping != 0) {
    return failed("stack for execvp", mapping);
  }
#else
  // musl's execvp puts no argument vector on the stack: it has no /bin/sh
  // retry for ENOEXEC, and what it puts there is one PATH entry joined to
  // the name (PATH_MAX + NAME_MAX bytes at most), which fits any thread's
  // margin. The C library is called directly; its makecontext and
  // swapcontext, which the stack runner needs, are declared by musl but not
  // implemented.
  call_execvp(&call);
#endif
  return failed("execvp", call.error);
}

}  // namespace exec_handoff
