/*
 * Sets the no_new_privs bit on the calling thread, turning a refused prctl into a SystemFailure
 * holding errno.
 */
#include "no_new_privileges.hpp"

#include <sys/prctl.h>

#include <cerrno>

namespace exec_handoff {

std::optional<SystemFailure> set_no_new_privileges() noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) {
    return SystemFailure{errno, "prctl"};
  }
  return std::nullopt;
}

}  // namespace exec_handoff
