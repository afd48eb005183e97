// A hand-over that failed past a change it cannot undo (the user changed,
// a hard limit lowered, the bounding set shrunk): the process cannot go on
// as it was, nor run the script's code as it now is, so it ends as a
// shell's `exec` ends when the program cannot be started.
#pragma once

#include "system_failure.hpp"

namespace exec_handoff {

// Writes "exec-handoff: CODE: description, execve 'file'" to descriptor 2,
// in libuv's words where libuv has the error number (the words the
// rejection would have carried), and ends the process with status 127 for
// ENOENT, 126 for any other error, without running exit handlers.
[[noreturn]] void end_after_failed_exec(int error, const char* file) noexcept;

// The same for a step after the first that cannot be undone (the ids
// changed, a hard limit lowered, the bounding set shrunk) which failed
// itself: "exec-handoff: CODE: description, syscall[ fd], starting 'file'",
// the words of the error the call would otherwise have rejected with.
[[noreturn]] void end_after_failed_step(const SystemFailure& failure,
                                        const char* file) noexcept;

}  // namespace exec_handoff
