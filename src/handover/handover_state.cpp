#include "handover_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>
#include <utility>

#include "../process/fcntl.hpp"

namespace exec_handoff {

namespace {

namespace c = fd_command;

std::unexpected<SystemFailure> failed(std::string_view syscall,
                                      std::optional<int> fd = std::nullopt) {
  return std::unexpected(SystemFailure{errno, syscall, fd});
}

std::unexpected<SystemFailure> fcntl_failed(int error, int fd) {
  return std::unexpected(SystemFailure{error, "fcntl", fd});
}

}  // namespace

std::expected<HandoverState, SystemFailure> HandoverState::save(
    std::span<const std::int32_t> keep_fds, bool saves_directory) {
  HandoverState state;
  state.descriptors_.reserve(3 + keep_fds.size());
  for (int fd = 0; fd <= 2; ++fd) {
    const auto descriptor_flags = fcntl_or_errno(fd, c::GetFd{});
    if (!descriptor_flags) {
      if (descriptor_flags.error() == EBADF) continue;
      return fcntl_failed(descriptor_flags.error(), fd);
    }
    const auto file_flags = fcntl_or_errno(fd, c::GetFl{});
    if (!file_flags) return fcntl_failed(file_flags.error(), fd);
    state.descriptors_.push_back({fd, *descriptor_flags, *file_flags});
  }
  for (const std::int32_t fd : keep_fds) {
    // A number given twice, or one of 0, 1 and 2, is saved once, so that a
    // restore cannot put back a value it changed itself.
    const bool seen = std::ranges::any_of(
        state.descriptors_,
        [fd](const Descriptor& kept) { return kept.fd == fd; });
    const auto descriptor_flags = fcntl_or_errno(fd, c::GetFd{});
    if (!descriptor_flags) return fcntl_failed(descriptor_flags.error(), fd);
    if (!seen) state.descriptors_.push_back({fd, *descriptor_flags, -1});
  }
  if (::sigaction(SIGPIPE, nullptr, &state.saved_pipe_) != 0 ||
      ::sigaction(SIGXFSZ, nullptr, &state.saved_file_size_) != 0) {
    return failed("sigaction");
  }
  // sigprocmask, not pthread_sigmask: on Linux both set the calling
  // thread's mask alone, and pthread_sigmask moved to a symbol version
  // (GLIBC_2.32) that older C libraries the library must load on lack.
  if (::sigprocmask(SIG_SETMASK, nullptr, &state.saved_mask_) != 0) {
    return failed("sigprocmask");
  }
  if (saves_directory) {
    // O_PATH needs no read permission on the directory, and fchdir accepts
    // it; close-on-exec keeps it from the program.
    int directory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory == -1) return failed("open");
    // Off the standard numbers: one that is closed stays closed for all
    // that looks at it until the exec, and the program finds it closed.
    if (directory <= 2) {
      const auto moved = fcntl_or_errno(directory, c::DupFdCloexec{3});
      ::close(directory);
      if (!moved) return std::unexpected(SystemFailure{moved.error(), "fcntl"});
      directory = *moved;
    }
    state.saved_directory_ = directory;
  }
  return state;
}

HandoverState::HandoverState(HandoverState&& other) noexcept
    : descriptors_(std::move(other.descriptors_)),
      saved_pipe_(other.saved_pipe_),
      saved_file_size_(other.saved_file_size_),
      saved_mask_(other.saved_mask_),
      signals_changed_(std::exchange(other.signals_changed_, false)),
      mask_changed_(std::exchange(other.mask_changed_, false)),
      saved_directory_(std::exchange(other.saved_directory_, -1)),
      directory_changed_(std::exchange(other.directory_changed_, false)) {}

HandoverState::~HandoverState() {
  if (saved_directory_ != -1) ::close(saved_directory_);
}

std::expected<void, SystemFailure> HandoverState::apply(const char* directory) {
  auto undo = [this](SystemFailure failure) {
    restore();
    return std::unexpected(failure);
  };
  for (Descriptor& kept : descriptors_) {
    if (kept.file_flags == -1 || (kept.file_flags & O_NONBLOCK) == 0) continue;
    if (auto set = fcntl_or_errno(kept.fd, c::SetFl{kept.file_flags & ~O_NONBLOCK});
        !set) {
      return undo({set.error(), "fcntl", kept.fd});
    }
    kept.file_flags_changed = true;
  }
  for (Descriptor& kept : descriptors_) {
    if ((kept.descriptor_flags & FD_CLOEXEC) == 0) continue;
    if (auto set = fcntl_or_errno(
            kept.fd, c::SetFd{kept.descriptor_flags & ~FD_CLOEXEC});
        !set) {
      return undo({set.error(), "fcntl", kept.fd});
    }
    kept.descriptor_flags_changed = true;
  }
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // Marked before the calls: a restore after the first of the two succeeded
  // must put it back, and writing back a saved disposition is harmless.
  signals_changed_ = true;
  if (::sigaction(SIGPIPE, &default_action, nullptr) != 0 ||
      ::sigaction(SIGXFSZ, &default_action, nullptr) != 0) {
    return undo({errno, "sigaction"});
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) {
    return undo({errno, "sigprocmask"});
  }
  mask_changed_ = true;
  if (directory != nullptr) {
    if (::chdir(directory) != 0) return undo({errno, "chdir"});
    directory_changed_ = true;
  }
  return {};
}

void HandoverState::restore() noexcept {
  if (std::exchange(directory_changed_, false)) {
    (void)::fchdir(saved_directory_);
  }
  if (std::exchange(mask_changed_, false)) {
    (void)::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  if (std::exchange(signals_changed_, false)) {
    (void)::sigaction(SIGXFSZ, &saved_file_size_, nullptr);
    (void)::sigaction(SIGPIPE, &saved_pipe_, nullptr);
  }
  for (Descriptor& kept : std::ranges::reverse_view(descriptors_)) {
    if (std::exchange(kept.descriptor_flags_changed, false)) {
      (void)fcntl_or_errno(kept.fd, c::SetFd{kept.descriptor_flags});
    }
  }
  for (Descriptor& kept : std::ranges::reverse_view(descriptors_)) {
    if (std::exchange(kept.file_flags_changed, false)) {
      (void)fcntl_or_errno(kept.fd, c::SetFl{kept.file_flags});
    }
  }
}

}  // namespace exec_handoff
