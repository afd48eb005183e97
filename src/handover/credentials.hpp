// The change of user of a hand-over: setgroups, then setgid, then setuid,
// each through the C library. glibc and musl apply a set*id call to every
// thread of the process (a raw system call would change the calling thread
// alone, and leave the others with the old user's rights until the exec).
// Once setuid has dropped root's rights there is no way back.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <vector>

#include "identity.hpp"
#include "system_failure.hpp"

namespace exec_handoff {

class CredentialChange {
 public:
  // Whether the change can be made, decided from the calling thread's
  // effective capabilities and ids without changing anything: EPERM with the
  // first call that would fail (setgroups needs CAP_SETGID always; setuid
  // needs CAP_SETUID unless every uid is the target already). Then saves
  // the groups and gids to put back should a later call fail.
  static std::expected<CredentialChange, SystemFailure> prepare(
      const Identity& identity);

  // The three calls in order. A failure (a uid the user namespace does not
  // map, say) puts back the groups and gids already changed and is
  // reported; success cannot be undone.
  std::optional<SystemFailure> apply() noexcept;

 private:
  explicit CredentialChange(const Identity& identity) : identity_(&identity) {}

  const Identity* identity_;
  std::vector<gid_t> saved_groups_;
  gid_t saved_gids_[3] = {};
};

}  // namespace exec_handoff
