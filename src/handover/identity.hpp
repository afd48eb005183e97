// The user a hand-over drops to, from a user string as su-exec takes it:
// "name", "name:group", "uid", "uid:gid" (names and numbers mixed), looked
// up in the user and group databases through the C library, so that NSS
// modules answer on glibc and /etc/passwd and /etc/group on musl.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "system_failure.hpp"

namespace exec_handoff {

struct Identity {
  uid_t uid;
  gid_t gid;
  // The whole supplementary list, the primary group among it.
  std::vector<gid_t> groups;
  // The user's home directory; "/" for a numeric user the database lacks.
  std::string home;
};

// A name the database does not hold: `kind` is "user" or "group".
struct UnknownName {
  std::string_view kind;
  std::string name;
};

using IdentityFailure = std::variant<SystemFailure, UnknownName>;

// Without a group: the user's primary group and the groups the group
// database lists the user in (getgrouplist). With a group: that group alone,
// as gid and as the whole list. A number is an id whether or not the
// database holds it; a numeric user it lacks keeps the process's gid, as
// su-exec and Docker's --user do. Changes nothing in the process.
std::expected<Identity, IdentityFailure> look_up_identity(
    std::string_view text);

}  // namespace exec_handoff
