#include "standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "../process/fcntl.hpp"

namespace exec_handoff {

namespace {

namespace c = fd_command;

void close_if_open(int& fd) noexcept {
  if (fd >= 0) (void)::close(std::exchange(fd, -1));
}

}  // namespace

std::expected<StandardDescriptors, SystemFailure> StandardDescriptors::prepare(
    std::span<const std::int32_t> stdio) {
  StandardDescriptors descriptors;
  if (stdio.size() != 3) return descriptors;
  for (int target = 0; target <= 2; ++target) {
    const std::int32_t entry = stdio[static_cast<std::size_t>(target)];
    if (entry == stdio_inherit) continue;
    if (entry == stdio_ignore) {
      if (descriptors.null_fd_ == -1) {
        descriptors.null_fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (descriptors.null_fd_ == -1) {
          return std::unexpected(SystemFailure{errno, "open"});
        }
      }
      descriptors.sources_[static_cast<std::size_t>(target)] =
          descriptors.null_fd_;
      continue;
    }
    if (auto open = fcntl_or_errno(entry, c::GetFd{}); !open) {
      return std::unexpected(SystemFailure{open.error(), "fcntl", entry});
    }
    // A target taken from itself is inherited, as it stands: no spare copy,
    // so that it hands over with every descriptor of the process taken.
    if (entry == target) continue;
    descriptors.sources_[static_cast<std::size_t>(target)] = entry;
  }
  return descriptors;
}

StandardDescriptors::StandardDescriptors(StandardDescriptors&& other) noexcept
    : sources_(other.sources_),
      null_fd_(std::exchange(other.null_fd_, -1)),
      spare_sources_(
          std::exchange(other.spare_sources_, {unused, unused, unused})),
      saved_targets_(
          std::exchange(other.saved_targets_, {unused, unused, unused})),
      saved_target_flags_(other.saved_target_flags_),
      changed_file_flags_(other.changed_file_flags_),
      replaced_(std::exchange(other.replaced_, {false, false, false})) {}

StandardDescriptors::~StandardDescriptors() {
  restore();
  close_if_open(null_fd_);
}

std::optional<SystemFailure> StandardDescriptors::apply() noexcept {
  // Every copy is made before any target changes.
  for (std::size_t target = 0; target < 3; ++target) {
    if (sources_[target] == unused) continue;
    const auto spare = fcntl_or_errno(sources_[target], c::DupFdCloexec{3});
    if (!spare) {
      const SystemFailure failure{spare.error(), "fcntl", sources_[target]};
      restore();
      return failure;
    }
    spare_sources_[target] = *spare;
    const auto flags = fcntl_or_errno(static_cast<int>(target), c::GetFd{});
    if (!flags) continue;  // A closed target is closed again on restore.
    saved_target_flags_[target] = *flags;
    const auto saved =
        fcntl_or_errno(static_cast<int>(target), c::DupFdCloexec{3});
    if (!saved) {
      const SystemFailure failure{saved.error(), "fcntl",
                                  static_cast<int>(target)};
      restore();
      return failure;
    }
    saved_targets_[target] = *saved;
  }
  for (std::size_t target = 0; target < 3; ++target) {
    if (spare_sources_[target] == unused) continue;
    if (::dup2(spare_sources_[target], static_cast<int>(target)) == -1) {
      const SystemFailure failure{errno, "dup2", static_cast<int>(target)};
      restore();
      return failure;
    }
    replaced_[target] = true;
    const auto flags = fcntl_or_errno(static_cast<int>(target), c::GetFl{});
    if (flags && (*flags & O_NONBLOCK) != 0) {
      if (fcntl_or_errno(static_cast<int>(target),
                         c::SetFl{*flags & ~O_NONBLOCK})) {
        changed_file_flags_[target] = *flags;
      }
    }
  }
  return std::nullopt;
}

// Errors are not reported: the exec's own failure is what the caller must
// see, and each value put back was read moments before.
void StandardDescriptors::restore() noexcept {
  for (std::size_t index = 3; index-- > 0;) {
    const int target = static_cast<int>(index);
    if (changed_file_flags_[index] != unused) {
      std::ignore =
          fcntl_or_errno(target, c::SetFl{changed_file_flags_[index]});
      changed_file_flags_[index] = unused;
    }
    if (std::exchange(replaced_[index], false)) {
      if (saved_targets_[index] == unused) {
        (void)::close(target);
      } else {
        const int flags =
            (saved_target_flags_[index] & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0;
        (void)::dup3(saved_targets_[index], target, flags);
      }
    }
    close_if_open(saved_targets_[index]);
    close_if_open(spare_sources_[index]);
  }
}

}  // namespace exec_handoff
