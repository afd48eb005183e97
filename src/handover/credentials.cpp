/*
 * Changes the process's user in two phases. prepare() only reads: it tests the rights needed and
 * records the present groups and gids. apply() makes the changes and, when a later call fails,
 * undoes the earlier ones from that record. The Identity is held by pointer, so it must outlive
 * the object.
 */
#include "credentials.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <unistd.h>

#include <cerrno>

// The C library's wrapper of capget(2), which neither glibc nor musl
// declares in a header of its own.
extern "C" int capget(cap_user_header_t header, cap_user_data_t data);

namespace exec_handoff {

namespace {

bool has_capability(const __user_cap_data_struct (&data)[2], int capability) {
  // Version 3 spreads the bits over two 32-bit words: CAP_SETGID, number 6, is bit 6 of word 0.
  return (data[capability / 32].effective & (1U << (capability % 32))) != 0;
}

}  // namespace

std::expected<CredentialChange, SystemFailure> CredentialChange::prepare(
    const Identity& identity) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::capget(&header, data) != 0) {
    return std::unexpected(SystemFailure{errno, "capget"});
  }
  if (!has_capability(data, CAP_SETGID)) {
    return std::unexpected(SystemFailure{EPERM, "setgroups"});
  }
  uid_t uids[3];
  if (::getresuid(&uids[0], &uids[1], &uids[2]) != 0) {
    return std::unexpected(SystemFailure{errno, "getresuid"});
  }
  // Without CAP_SETUID, setuid changes the effective uid alone, so all three must match already.
  const bool same_user = uids[0] == identity.uid && uids[1] == identity.uid &&
                         uids[2] == identity.uid;
  if (!same_user && !has_capability(data, CAP_SETUID)) {
    return std::unexpected(SystemFailure{EPERM, "setuid"});
  }
  CredentialChange change(identity);
  // A size of 0 only asks for the count; the second call fills the list.
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return std::unexpected(SystemFailure{errno, "getgroups"});
  change.saved_groups_.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, change.saved_groups_.data()) != count) {
    return std::unexpected(SystemFailure{errno, "getgroups"});
  }
  if (::getresgid(&change.saved_gids_[0], &change.saved_gids_[1],
                  &change.saved_gids_[2]) != 0) {
    return std::unexpected(SystemFailure{errno, "getresgid"});
  }
  return change;
}

std::optional<SystemFailure> CredentialChange::apply() noexcept {
  const Identity& identity = *identity_;
  if (::setgroups(identity.groups.size(), identity.groups.data()) != 0) {
    return SystemFailure{errno, "setgroups"};
  }
  // Must precede setuid, which on leaving root takes away the CAP_SETGID needed here.
  if (::setgid(identity.gid) != 0) {
    // errno is copied before the rollback call can overwrite it.
    const SystemFailure failure{errno, "setgid"};
    (void)::setgroups(saved_groups_.size(), saved_groups_.data());
    return failure;
  }
  if (::setuid(identity.uid) != 0) {
    const SystemFailure failure{errno, "setuid"};
    (void)::setresgid(saved_gids_[0], saved_gids_[1], saved_gids_[2]);
    (void)::setgroups(saved_groups_.size(), saved_groups_.data());
    return failure;
  }
  return std::nullopt;
}

}  // namespace exec_handoff
