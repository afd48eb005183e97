#include "own_stack.hpp"

// glibc only: musl declares getcontext, makecontext and swapcontext but does
// not implement them, and a library that references them links and then
// fails to load. execvp needs the runner only for glibc's ENOEXEC retry.
#if defined(__GLIBC__)

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace exec_handoff {

namespace {

struct Trip {
  StackRoutine routine;
  void* data;
};

// makecontext passes only int arguments, so the pointer travels in halves,
// split as 64 bits wide whatever the pointer's width (the high half is zero
// on a 32-bit CPU).
void trampoline(unsigned high, unsigned low) {
  const std::uint64_t address = (static_cast<std::uint64_t>(high) << 32) |
                                static_cast<std::uint64_t>(low);
  const auto* trip =
      reinterpret_cast<const Trip*>(static_cast<std::uintptr_t>(address));
  trip->routine(trip->data);
}

// getcontext returns twice as far as the compiler knows, so it stays in a
// frame of its own, away from the mapping's bookkeeping.
//
// Obsolescent in POSIX, but what runs the routine on the calling thread
// itself: a helper thread would start with none of the caller's pending
// signals, and pthread_create would tie the library to glibc 2.34.
[[gnu::noinline]] int switch_and_run(char* stack, std::size_t size,
                                     const Trip* trip) noexcept {
  const auto address =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(trip));
  ucontext_t caller{};
  ucontext_t callee{};
  // cppcheck-suppress getcontextCalled
  if (::getcontext(&callee) != 0) return errno;
  callee.uc_stack.ss_sp = stack;
  callee.uc_stack.ss_size = size;
  callee.uc_link = &caller;
  ::makecontext(&callee, reinterpret_cast<void (*)()>(trampoline), 2,
                static_cast<unsigned>(address >> 32),
                static_cast<unsigned>(address & 0xFFFFFFFFu));
  // Returns once the routine has returned, through uc_link.
  // cppcheck-suppress swapcontextCalled
  if (::swapcontext(&caller, &callee) != 0) return errno;
  return 0;
}

}  // namespace

int run_on_own_stack(std::size_t bytes, StackRoutine routine,
                     void* data) noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t usable = (bytes + page - 1) / page * page;
  const std::size_t mapped = usable + page;
  constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK;
  // An anonymous mapping takes -1 for its descriptor.
  // cppcheck-suppress invalidFunctionArg
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (base == MAP_FAILED) return errno;
  // The lowest page stays inaccessible: running past the end faults instead
  // of writing over whatever is mapped below.
  if (::mprotect(base, page, PROT_NONE) != 0) {
    const int error = errno;
    ::munmap(base, mapped);
    return error;
  }

  Trip trip{routine, data};
  const int error =
      switch_and_run(static_cast<char*>(base) + page, usable, &trip);
  ::munmap(base, mapped);
  return error;
}

}  // namespace exec_handoff

#endif  // defined(__GLIBC__)
