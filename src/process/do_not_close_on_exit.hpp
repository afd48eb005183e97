// Keeping a descriptor open across a later exec.
#pragma once

#include <cstdint>

#include "../binding/call_error.hpp"

namespace exec_handoff {

// F_GETFD first, so that a number that is not an open descriptor fails with
// EBADF before anything changes; then F_SETFD 0. On Linux FD_CLOEXEC is the
// only descriptor flag, so writing 0 is clearing it.
Done do_not_close_on_exit(std::int32_t fd);

Result<napi_value> do_not_close_on_exit_js_function(napi_env env);

}  // namespace exec_handoff
