// The error numbers and descriptor commands the module was compiled with,
// against the C library headers of the machine it was compiled for. The
// module's tables are the generic Linux ones; an architecture whose numbers
// differ (as MIPS, SPARC and Alpha do) would name errors wrongly here. No
// GoogleTest: this program is built by cross toolchains too and run in their
// emulator. Prints each mismatch and exits 1 when there is one.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string_view>

#include "../../src/process/do_not_close_on_exit.hpp"
#include "../../src/process/error_number.hpp"
#include "../../src/process/fcntl.hpp"

namespace {

struct Macro {
  std::string_view name;
  int value;
};

// Generated from the target's <errno.h> by cmake/target_errno_table.cmake.
constexpr Macro target_errno[] = {
#include "target_errno_table.inc"
};

// The one descriptor flag that doNotCloseOnExit clears by writing 0.
static_assert(FD_CLOEXEC == 1);

int failures = 0;

void expect_name(std::string_view got, std::string_view want, int number) {
  if (got == want) return;
  ++failures;
  std::fprintf(stderr,
               "error number %d: named %.*s, the target names it %.*s\n",
               number, static_cast<int>(got.size()), got.data(),
               static_cast<int>(want.size()), want.data());
}

void expect(bool ok, const char* what, std::string_view name, long got,
            long want) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "%s %.*s: got %ld, want %ld\n", what,
               static_cast<int>(name.size()), name.data(), got, want);
}

void check_error_numbers() {
  // Linux defines 131 numbered E* names on every architecture that uses the
  // generic table; fewer means the headers were not read.
  expect(std::size(target_errno) >= 131, "errno names in the target headers",
         "", static_cast<long>(std::size(target_errno)), 131);
  std::set<int> numbered;
  for (const Macro& macro : target_errno) {
    const exec_handoff::ErrorNumber error =
        exec_handoff::ErrorNumber::of(macro.value);
    expect(error.value() == macro.value, "ErrorNumber::of", macro.name,
           error.value(), macro.value);
    expect_name(error.name(), macro.name, macro.value);
    numbered.insert(macro.value);
  }
  // A number the target does not define is the catch-all, never a stale name.
  for (int number = 1; number < 200; ++number) {
    if (numbered.contains(number)) continue;
    const exec_handoff::ErrorNumber error =
        exec_handoff::ErrorNumber::of(number);
    expect_name(error.name(), "UnknownErrno", number);
  }
}

// The static_asserts of fcntl.cpp compare every command with this target's
// <fcntl.h> at compile time; this runs the two doNotCloseOnExit issues.
void check_close_on_exit() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    expect(false, "pipe2", "", errno, 0);
    return;
  }
  const auto before =
      exec_handoff::fcntl(fds[0], exec_handoff::fd_command::GetFd{});
  expect(before.has_value() && *before == FD_CLOEXEC, "F_GETFD before", "",
         before.value_or(-1), FD_CLOEXEC);
  const bool cleared = exec_handoff::do_not_close_on_exit(fds[0]).has_value();
  expect(cleared, "do_not_close_on_exit", "", cleared, 1);
  expect(::fcntl(fds[0], F_GETFD) == 0, "F_GETFD after", "",
         ::fcntl(fds[0], F_GETFD), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  const auto closed = exec_handoff::do_not_close_on_exit(fds[0]);
  expect(!closed.has_value(), "do_not_close_on_exit of a closed descriptor", "",
         closed.has_value(), 0);
}

}  // namespace

int main() {
  check_error_numbers();
  check_close_on_exit();
  if (failures == 0) {
    std::printf("%zu error numbers and the descriptor commands match\n",
                std::size(target_errno));
  }
  return failures == 0 ? 0 : 1;
}
