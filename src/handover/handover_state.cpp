#include "handover_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>
#include <tuple>
#include <utility>

#include "../process/fcntl.hpp"

namespace exec_handoff {

namespace {

namespace c = fd_command;

std::unexpected<SystemFailure> fcntl_failed(int error, int fd) {
  return std::unexpected(SystemFailure{error, "fcntl", fd});
}

// Stands in for an ignored disposition while the hand-over is in flight:
// a thread that meets a broken pipe gets EPIPE from its write, as it did
// with the signal ignored, and the exec resets it to the default.
void do_nothing(int) noexcept {}

bool ignored(const struct sigaction& action) noexcept {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

std::expected<HandoverState, SystemFailure> HandoverState::save(
    std::span<const std::int32_t> keep_fds, std::int32_t give_back,
    const std::vector<bool>& replaced) {
  const auto rewired = [&replaced](std::int32_t fd) {
    return fd >= 0 && static_cast<std::size_t>(fd) < replaced.size() &&
           replaced[static_cast<std::size_t>(fd)];
  };
  HandoverState state;
  state.descriptors_.reserve(3 + keep_fds.size());
  for (int fd = 0; fd <= 2; ++fd) {
    if (rewired(fd)) continue;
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
    if (rewired(fd)) continue;
    // A number given twice, or one of 0, 1 and 2, is saved once, so that a
    // restore cannot put back a value it changed itself.
    const bool seen = std::ranges::any_of(
        state.descriptors_,
        [fd](const Descriptor& kept) { return kept.fd == fd; });
    const auto descriptor_flags = fcntl_or_errno(fd, c::GetFd{});
    if (!descriptor_flags) return fcntl_failed(descriptor_flags.error(), fd);
    if (!seen) state.descriptors_.push_back({fd, *descriptor_flags, -1});
  }
  for (Disposition& disposition : state.dispositions_) {
    if (::sigaction(disposition.signal, nullptr, &disposition.saved) != 0) {
      return std::unexpected(SystemFailure{errno, "sigaction"});
    }
  }
  // sigprocmask, not pthread_sigmask: on Linux both set the calling
  // thread's mask alone, and pthread_sigmask moved to a symbol version
  // (GLIBC_2.32) that older C libraries the library must load on lack.
  if (::sigprocmask(SIG_SETMASK, nullptr, &state.saved_mask_) != 0) {
    return std::unexpected(SystemFailure{errno, "sigprocmask"});
  }
  if (give_back > 0) {
    state.saved_offset_ = ::lseek(0, 0, SEEK_CUR);
    if (state.saved_offset_ == -1) {
      return std::unexpected(SystemFailure{errno, "lseek", 0});
    }
    // Moved by someone else since Node read: there is no telling where the
    // bytes Node holds came from, so the offset is left alone.
    if (state.saved_offset_ >= give_back) state.give_back_ = give_back;
  }
  return state;
}

std::expected<void, SystemFailure> HandoverState::apply() {
  struct sigaction caught{};
  caught.sa_handler = do_nothing;
  // Another thread blocked in a read or a wait when the signal arrives goes
  // on as it would have with the signal ignored.
  caught.sa_flags = SA_RESTART;
  sigemptyset(&caught.sa_mask);
  for (Disposition& disposition : dispositions_) {
    if (!ignored(disposition.saved)) continue;
    if (::sigaction(disposition.signal, &caught, nullptr) != 0) {
      const SystemFailure failure{errno, "sigaction"};
      restore();
      return std::unexpected(failure);
    }
    disposition.changed = true;
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) {
    const SystemFailure failure{errno, "sigprocmask"};
    restore();
    return std::unexpected(failure);
  }
  mask_changed_ = true;
  if (give_back_ > 0) {
    if (::lseek(0, saved_offset_ - give_back_, SEEK_SET) == -1) {
      const SystemFailure failure{errno, "lseek", 0};
      restore();
      return std::unexpected(failure);
    }
    offset_changed_ = true;
  }
  return {};
}

std::optional<SystemFailure> HandoverState::open_descriptors() noexcept {
  for (Descriptor& kept : descriptors_) {
    if (kept.file_flags == -1 || (kept.file_flags & O_NONBLOCK) == 0) continue;
    if (auto set =
            fcntl_or_errno(kept.fd, c::SetFl{kept.file_flags & ~O_NONBLOCK});
        !set) {
      close_descriptors();
      return SystemFailure{set.error(), "fcntl", kept.fd};
    }
    kept.file_flags_changed = true;
  }
  for (Descriptor& kept : descriptors_) {
    if ((kept.descriptor_flags & FD_CLOEXEC) == 0) continue;
    if (auto set = fcntl_or_errno(
            kept.fd, c::SetFd{kept.descriptor_flags & ~FD_CLOEXEC});
        !set) {
      close_descriptors();
      return SystemFailure{set.error(), "fcntl", kept.fd};
    }
    kept.descriptor_flags_changed = true;
  }
  return std::nullopt;
}

// Errors are not reported, as restore() says.
void HandoverState::close_descriptors() noexcept {
  // Close-on-exec first: from the moment a descriptor is inheritable, a
  // child spawned by another thread takes it along.
  for (Descriptor& kept : std::ranges::reverse_view(descriptors_)) {
    if (std::exchange(kept.descriptor_flags_changed, false)) {
      std::ignore = fcntl_or_errno(kept.fd, c::SetFd{kept.descriptor_flags});
    }
  }
  for (Descriptor& kept : std::ranges::reverse_view(descriptors_)) {
    if (std::exchange(kept.file_flags_changed, false)) {
      std::ignore = fcntl_or_errno(kept.fd, c::SetFl{kept.file_flags});
    }
  }
}

void HandoverState::restore() noexcept {
  close_descriptors();
  if (std::exchange(offset_changed_, false)) {
    (void)::lseek(0, saved_offset_, SEEK_SET);
  }
  if (std::exchange(mask_changed_, false)) {
    (void)::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  for (Disposition& disposition : std::ranges::reverse_view(dispositions_)) {
    if (std::exchange(disposition.changed, false)) {
      (void)::sigaction(disposition.signal, &disposition.saved, nullptr);
    }
  }
}

}  // namespace exec_handoff
