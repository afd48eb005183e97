#include "../../src/binding/boundary.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace exec_handoff {
namespace {

// Exhausted memory must end the process with our own diagnostic, not with
// libstdc++'s terminate trace, and nothing may unwind out of a guarded body.
TEST(GuardedDeathTest, ExhaustedMemoryAbortsWithADiagnostic) {
  EXPECT_DEATH(guarded([]() -> int { throw std::bad_alloc(); }),
               "^exec-handoff: out of memory\n$");
}

TEST(GuardedDeathTest, AnyOtherExceptionAbortsToo) {
  EXPECT_DEATH(
      guarded([] { throw std::runtime_error("x"); }),
      "^exec-handoff: unexpected C\\+\\+ exception inside a native call\n$");
}

TEST(Guarded, PassesTheBodysValueThrough) {
  EXPECT_EQ(guarded([] { return 42; }), 42);
}

}  // namespace
}  // namespace exec_handoff
