// The whole hand-over: the process made ready the way a shell's exec leaves
// it, then replaced by the program; on failure, put back as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../process/convert_string.hpp"
#include "system_failure.hpp"

namespace exec_handoff {

// Every input already read and converted: the hand-over itself allocates
// nothing that a failure could leave half made.
struct HandoverRequest {
  CString file;
  std::vector<CString> args;
  // "NAME=value" entries: the program's whole environment.
  std::vector<CString> environment;
  std::optional<CString> directory;
  std::vector<std::int32_t> keep_fds;
};

// Never returns when the program starts. Otherwise the process is as it was
// before the call, and the result is the failed system call.
SystemFailure handover(const HandoverRequest& request);

Result<napi_value> handover_js_function(napi_env env);

}  // namespace exec_handoff
