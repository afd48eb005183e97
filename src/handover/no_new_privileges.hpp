// The no_new_privs bit (prctl PR_SET_NO_NEW_PRIVS), as setpriv
// --no-new-privs sets it: the program and everything it starts can gain no
// privilege through a set-user-ID or set-group-ID file or file
// capabilities. It cannot be cleared, so it stays set if the exec fails.
#pragma once

#include <optional>

#include "system_failure.hpp"

namespace exec_handoff {

std::optional<SystemFailure> set_no_new_privileges() noexcept;

}  // namespace exec_handoff
