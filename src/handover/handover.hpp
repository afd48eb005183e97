// The whole hand-over: the process made ready the way a shell's exec leaves
// it, then replaced by the program; on failure, put back as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../process/c_string_vector.hpp"
#include "../process/convert_string.hpp"
#include "identity.hpp"
#include "resource_limits.hpp"
#include "system_failure.hpp"

namespace exec_handoff {

// Every input already read and converted: the hand-over itself allocates
// nothing that a failure could leave half made.
struct HandoverRequest {
  CString file;
  CStringVector args;
  // "NAME=value" entries: the program's whole environment. None: the
  // process's own block, as it stands, byte for byte.
  std::optional<CStringVector> environment;
  std::optional<CString> directory;
  std::vector<std::int32_t> keep_fds;
  // The entries of `environment` put in the order in which the process's
  // block holds their names, those it does not hold after, in their own
  // order: a worker's copy of the environment, which enumerates in an order
  // of its own.
  bool order_as_process = false;
  // libuv's record of a terminal made raw is to be put back.
  bool reset_terminal = false;
  // Bytes read from descriptor 0 that the program is to read again: the
  // descriptor is moved back by that much (it is seekable) and forward again
  // if the exec fails.
  std::int32_t give_back = 0;
  // A user string ("name", "name:group", "uid", "uid:gid") to drop to: its
  // groups, gid and uid are set right before the exec, and HOME to its home
  // unless `home_given`.
  std::optional<CString> user = std::nullopt;
  bool home_given = false;
  // Empty, or the sources of descriptors 0, 1, 2 and any past them: a
  // descriptor, stdio_inherit or stdio_ignore (standard_descriptors.hpp).
  std::vector<std::int32_t> stdio = {};
  // PR_SET_NO_NEW_PRIVS right before the exec.
  bool no_new_privileges = false;
  // The file mode creation mask the program starts with.
  std::optional<mode_t> umask = std::nullopt;
  std::vector<LimitRequest> rlimits = {};
  // The program's whole capability set, by number (capability_change.hpp).
  std::optional<std::vector<std::int32_t>> capabilities = std::nullopt;
};

struct HandoverFailure {
  SystemFailure failure;
  // Set instead of `failure` when `user` names a user or group the
  // database does not hold.
  std::optional<UnknownName> unknown = std::nullopt;
  // Set when the process could not go back to its working directory after
  // the failed exec, and runs on in `directory`; `lost_directory` is the
  // one it left, when its path is known.
  std::optional<SystemFailure> directory_not_restored = std::nullopt;
  std::string lost_directory = {};
};

// Never returns when the program starts. Otherwise the process is as it was
// before the call (but for a working directory it could not go back to,
// which the result says, and the no_new_privs bit, which stays), and the
// result is the failed system call. With `user`, the lookup, the right to
// change ids and the target's right to execute the program are checked
// before anything changes, and so are the limits and the capabilities; an
// exec that fails after the ids changed, a hard limit was lowered or the
// bounding set shrank ends the process (point_of_no_return.hpp).
//
// One hand-over at a time in the process: a second caller, on any thread,
// waits until the first has failed and put everything back, or never
// returns because the first succeeded. The lock lives in this library,
// which a process loads once; a second copy of the library loaded from
// another path would have a lock of its own.
HandoverFailure handover(const HandoverRequest& request);

Result<napi_value> handover_js_function(napi_env env);

}  // namespace exec_handoff
