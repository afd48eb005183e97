// A hand-over that failed after the user changed: the process cannot go on
// as the old user, nor run the script's code as the new one, so it ends as
// a shell's `exec` ends when the program cannot be started.
#pragma once

namespace exec_handoff {

// Writes "exec-handoff: CODE: description, execve 'file'" to descriptor 2,
// in libuv's words where libuv has the error number (the words the
// rejection would have carried), and ends the process with status 127 for
// ENOENT, 126 for any other error, without running exit handlers.
[[noreturn]] void end_after_failed_exec(int error, const char* file) noexcept;

}  // namespace exec_handoff
