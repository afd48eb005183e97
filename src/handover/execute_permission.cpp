#include "execute_permission.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace exec_handoff {

namespace {

struct FileModes {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

// glibc has fstatat as a symbol only from 2.33 on (before, an inline call
// of __fxstatat), above the floor the library keeps to; statx is there from
// 2.28, and falls back to fstatat64 itself on a kernel without it. musl
// before 1.2.5 has no statx.
int file_modes(int base, const char* path, FileModes& modes) {
#ifdef __GLIBC__
  struct statx status{};
  if (::statx(base, path, 0, STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID,
              &status) != 0) {
    return errno;
  }
  modes = {status.stx_mode, status.stx_uid, status.stx_gid};
#else
  struct stat status{};
  if (::fstatat(base, path, &status, 0) != 0) return errno;
  modes = {status.st_mode, status.st_uid, status.st_gid};
#endif
  return 0;
}

// Whether the x bit of the class `identity` falls in (owner, else group,
// else others) is set: execution of a file, search of a directory. Root
// keeps its capabilities: it may search any directory and execute a file
// with any x bit.
bool granted(const FileModes& modes, const Identity& identity) {
  mode_t bit = S_IXOTH;
  if (identity.uid == 0) {
    if (S_ISDIR(modes.mode)) return true;
    bit = S_IXUSR | S_IXGRP | S_IXOTH;
  } else if (modes.uid == identity.uid) {
    bit = S_IXUSR;
  } else if (modes.gid == identity.gid ||
             std::ranges::find(identity.groups, modes.gid) !=
                 identity.groups.end()) {
    bit = S_IXGRP;
  }
  return (modes.mode & bit) != 0;
}

}  // namespace

int execute_permission(int base, const char* path, const Identity& identity) {
  // Each directory the path names must be searchable by the identity: the
  // kernel walks them with the new ids.
  std::string prefix;
  for (const char* slash = std::strchr(path, '/'); slash != nullptr;
       slash = std::strchr(slash + 1, '/')) {
    prefix.assign(path,
                  slash == path ? 1 : static_cast<std::size_t>(slash - path));
    FileModes directory{};
    if (const int error = file_modes(base, prefix.c_str(), directory);
        error != 0) {
      return error;
    }
    if (!S_ISDIR(directory.mode)) return ENOTDIR;
    if (!granted(directory, identity)) return EACCES;
  }
  FileModes status{};
  if (const int error = file_modes(base, path, status); error != 0) {
    return error;
  }
  if (!S_ISREG(status.mode)) return EACCES;
  return granted(status, identity) ? 0 : EACCES;
}

int ProgramCheck::run(const char* file, char* const*, char* const*) noexcept {
  const int error = execute_permission(base_, file, identity_);
  if (error != 0) return error;
  chosen_ = std::strchr(file, '/') != nullptr ? file : std::string("./") + file;
  return stop;
}

}  // namespace exec_handoff
