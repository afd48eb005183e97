#include "own_stack.hpp"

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

// makecontext passes only int arguments, so the pointer travels in halves.
void trampoline(unsigned high, unsigned low) {
  const std::uintptr_t address = (static_cast<std::uintptr_t>(high) << 32) |
                                 static_cast<std::uintptr_t>(low);
  const auto* trip = reinterpret_cast<const Trip*>(address);
  trip->routine(trip->data);
}

}  // namespace

int run_on_own_stack(std::size_t bytes, StackRoutine routine,
                     void* data) noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t usable = (bytes + page - 1) / page * page;
  const std::size_t mapped = usable + page;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return errno;
  // The lowest page stays inaccessible: running past the end faults instead
  // of writing over whatever is mapped below.
  if (::mprotect(base, page, PROT_NONE) != 0) {
    const int error = errno;
    ::munmap(base, mapped);
    return error;
  }

  Trip trip{routine, data};
  const auto address = reinterpret_cast<std::uintptr_t>(&trip);
  ucontext_t caller{};
  ucontext_t callee{};
  // getcontext and swapcontext fail only for an invalid signal mask, which
  // the calling thread's own never is.
  ::getcontext(&callee);
  callee.uc_stack.ss_sp = static_cast<char*>(base) + page;
  callee.uc_stack.ss_size = usable;
  callee.uc_link = &caller;
  ::makecontext(&callee, reinterpret_cast<void (*)()>(trampoline), 2,
                static_cast<unsigned>(address >> 32),
                static_cast<unsigned>(address & 0xFFFFFFFFu));
  ::swapcontext(&caller, &callee);

  ::munmap(base, mapped);
  return 0;
}

}  // namespace exec_handoff
