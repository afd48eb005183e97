// Running a routine on a stack of a given size, on the calling thread.
#pragma once

#include <cstddef>

namespace exec_handoff {

using StackRoutine = void (*)(void* data) noexcept;

// Maps a stack of at least `bytes` (a guard page below it), runs `routine`
// there, on the same thread with the same signal mask, and unmaps it. Gives
// 0, or the error number of the step that failed (mapping the stack, or
// taking the thread's context), in which case `routine` has not run.
int run_on_own_stack(std::size_t bytes, StackRoutine routine,
                     void* data) noexcept;

}  // namespace exec_handoff
