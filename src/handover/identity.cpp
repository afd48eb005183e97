/*
 * Turns a user string into the ids, supplementary groups and home directory it stands for.
 * look_up_identity splits the text at the first colon, resolves the user part and then the group
 * part, trying each as a number before asking the databases by name. The database queries share
 * one growing buffer through look_up, and group_list collects the memberships when no group was
 * given. A name without an entry comes back as UnknownName, a failing call as SystemFailure.
 */
#include "identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

namespace exec_handoff {

namespace {

// A decimal id, as su-exec reads one: digits only, and never -1, which the
// set*id calls take for "unchanged".
template <typename Id>
std::optional<Id> numeric_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, so "12ab" is not id 12 but goes on to be looked up
  // as a name.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // With a 32-bit id, 4294967294 is the highest accepted; 4294967295 would become -1 in the cast,
  // so it too is left to the name lookup.
  if (value >= std::numeric_limits<Id>::max()) return std::nullopt;
  return static_cast<Id>(value);
}

// getpwnam(3): these mean "not found" on some C libraries and NSS modules,
// besides a zero return with no entry.
bool not_found(int error) {
  return error == 0 || error == ENOENT || error == ESRCH || error == EBADF ||
         error == EPERM;
}

// One *_r lookup with a buffer grown until the entry fits. Returns the
// entry, nullopt for none, or the lookup's error.
template <typename Entry, typename Lookup>
std::expected<std::optional<Entry>, int> look_up(std::vector<char>& buffer,
                                                 Lookup lookup) {
  buffer.resize(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    // Doubling from 1024 bytes stops at 16 MiB; an ERANGE at that size is returned as the lookup's
    // error, which bounds the loop.
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // The returned entry is a shallow copy: its char pointers still point into the caller's buffer
    // and hold only until the next look_up with it.
    if (found != nullptr) return entry;
    if (not_found(error)) return std::optional<Entry>{};
    return std::unexpected(error);
  }
}

std::expected<std::vector<gid_t>, IdentityFailure> group_list(const char* name,
                                                              gid_t primary) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name, primary, groups.data(), &count) != -1) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // Ends the retries for a list that still does not fit at 65536 entries or more.
    if (groups.size() >= 65536) {
      return std::unexpected(SystemFailure{EINVAL, "getgrouplist"});
    }
    const auto wanted = static_cast<std::size_t>(count);
    // A reported count of 40 after a try with 32 gives 40 slots; a count that did not grow gives
    // 64, so each retry has more room.
    groups.resize(wanted > groups.size() ? wanted : groups.size() * 2);
  }
}

}  // namespace

std::expected<Identity, IdentityFailure> look_up_identity(
    std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view user_part = text.substr(0, colon);
  const std::optional<std::string_view> group_part =
      colon == std::string_view::npos ? std::nullopt
                                      : std::optional(text.substr(colon + 1));

  std::vector<char> buffer;
  std::string user_name(user_part);
  std::optional<passwd> user;
  Identity identity{};
  if (const auto uid = numeric_id<uid_t>(user_part)) {
    identity.uid = *uid;
    auto found = look_up<passwd>(
        buffer, [&](auto... out) { return ::getpwuid_r(*uid, out...); });
    if (!found)
      return std::unexpected(SystemFailure{found.error(), "getpwuid_r"});
    // May be empty without being a failure: a numeric uid needs no entry.
    user = *found;
  } else {
    auto found = look_up<passwd>(buffer, [&](auto... out) {
      return ::getpwnam_r(user_name.c_str(), out...);
    });
    if (!found)
      return std::unexpected(SystemFailure{found.error(), "getpwnam_r"});
    user = *found;
    if (!user.has_value()) {
      return std::unexpected(UnknownName{"user", user_name});
    }
    identity.uid = user->pw_uid;
  }
  // The entry's strings live in `buffer`: copied out before it is reused.
  std::string entry_name;
  if (user) {
    identity.home.assign(user->pw_dir != nullptr ? user->pw_dir : "/");
    // getgrouplist takes a name, so a user given as a number needs the one from its entry.
    entry_name = user->pw_name != nullptr ? user->pw_name : user_name;
    identity.gid = user->pw_gid;
  } else {
    identity.home.assign(1, '/');
    identity.gid = ::getgid();
  }

  if (group_part) {
    if (const auto gid = numeric_id<gid_t>(*group_part)) {
      identity.gid = *gid;
    } else {
      const std::string group_name(*group_part);
      auto found = look_up<group>(buffer, [&](auto... out) {
        return ::getgrnam_r(group_name.c_str(), out...);
      });
      if (!found)
        return std::unexpected(SystemFailure{found.error(), "getgrnam_r"});
      const std::optional<group>& entry = *found;
      if (!entry.has_value()) {
        return std::unexpected(UnknownName{"group", group_name});
      }
      identity.gid = entry->gr_gid;
    }
    identity.groups = {identity.gid};
  } else if (user) {
    auto groups = group_list(entry_name.c_str(), identity.gid);
    if (!groups) return std::unexpected(groups.error());
    identity.groups = std::move(*groups);
  } else {
    identity.groups = {identity.gid};
  }
  return identity;
}

}  // namespace exec_handoff
