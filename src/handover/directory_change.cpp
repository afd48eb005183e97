#include "directory_change.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "../process/fcntl.hpp"

namespace exec_handoff {

namespace {

// Off the standard numbers: one that is closed stays closed for all that
// looks at it until the exec, and the program finds it closed. Gives the
// descriptor, or -1 with errno set; `fd` is consumed either way.
int off_standard_numbers(int fd) noexcept {
  if (fd == -1 || fd > 2) return fd;
  const auto moved = fcntl_or_errno(fd, fd_command::DupFdCloexec{3});
  ::close(fd);
  if (!moved) {
    errno = moved.error();
    return -1;
  }
  return *moved;
}

// O_PATH needs no permission on the directory itself, and fchdir accepts
// it; close-on-exec keeps it from the program.
int open_directory(const char* path) noexcept {
  return off_standard_numbers(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool out_of_descriptors(int error) noexcept {
  return error == EMFILE || error == ENFILE;
}

std::optional<std::string> current_directory(int& error) {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(path.data(), path.size()) != nullptr) {
      path.resize(std::char_traits<char>::length(path.c_str()));
      return path;
    }
    if (errno != ERANGE) {
      error = errno;
      return std::nullopt;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::expected<DirectoryChange, SystemFailure> DirectoryChange::prepare(
    const char* directory) {
  DirectoryChange change;
  change.target_path_ = directory;
  change.target_fd_ = open_directory(directory);
  if (change.target_fd_ == -1 && !out_of_descriptors(errno)) {
    return std::unexpected(SystemFailure{errno, "chdir"});
  }
  // chdir needs search permission on the directory itself, which opening it
  // with O_PATH did not check. AT_EACCESS: chdir goes by the effective ids.
  const int checked =
      change.target_fd_ != -1
          ? ::faccessat(change.target_fd_, ".", X_OK, AT_EACCESS)
          : ::faccessat(AT_FDCWD, directory, X_OK, AT_EACCESS);
  if (checked != 0) return std::unexpected(SystemFailure{errno, "chdir"});

  change.back_fd_ = open_directory(".");
  if (change.back_fd_ == -1) {
    // A directory this user cannot search (as after sudo -u from root's
    // home), or no descriptor left: its path may still take us back.
    int error = 0;
    if (auto path = current_directory(error)) {
      change.back_path_ = std::move(*path);
    } else {
      // Deleted, or not reachable from the root: there is no way back, and
      // a failed exec leaves the process in the target.
      change.no_way_back_ = SystemFailure{error, "getcwd"};
    }
  }
  return change;
}

DirectoryChange::DirectoryChange(DirectoryChange&& other) noexcept
    : target_fd_(std::exchange(other.target_fd_, -1)),
      target_path_(other.target_path_),
      back_fd_(std::exchange(other.back_fd_, -1)),
      back_path_(std::move(other.back_path_)),
      no_way_back_(other.no_way_back_),
      entered_(std::exchange(other.entered_, false)),
      lost_(other.lost_) {}

DirectoryChange::~DirectoryChange() {
  if (target_fd_ != -1) ::close(target_fd_);
  if (back_fd_ != -1) ::close(back_fd_);
}

std::optional<int> DirectoryChange::lookup_base() const noexcept {
  if (target_fd_ == -1) return std::nullopt;
  return target_fd_;
}

std::optional<SystemFailure> DirectoryChange::enter() noexcept {
  const int entered =
      target_fd_ != -1 ? ::fchdir(target_fd_) : ::chdir(target_path_);
  if (entered != 0) return SystemFailure{errno, "chdir"};
  entered_ = true;
  return std::nullopt;
}

void DirectoryChange::leave() noexcept {
  if (!std::exchange(entered_, false)) return;
  if (no_way_back_) {
    lost_ = no_way_back_;
    return;
  }
  const bool back = back_fd_ != -1 ? ::fchdir(back_fd_) == 0
                                   : ::chdir(back_path_.c_str()) == 0;
  if (back) {
    lost_.reset();
  } else {
    lost_ = SystemFailure{errno, back_fd_ != -1 ? "fchdir" : "chdir"};
  }
}

}  // namespace exec_handoff
