/*
 * Rewires descriptors for an exec attempt and undoes it afterwards. prepare() turns the entries
 * into one Target per descriptor number without touching any target; apply() duplicates sources
 * and old targets, then overwrites the targets. Each step notes in its Target what it did, and
 * restore() reads those notes, so it can undo a half-finished apply() as well as a complete one.
 * The destructor runs restore() too.
 */
#include "standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  // With fewer than three entries there are no targets, so apply() and restore() loop over
  // nothing.
  if (stdio.size() < 3) return descriptors;
  descriptors.targets_.resize(stdio.size());
  for (std::size_t target = 0; target < stdio.size(); ++target) {
    const std::int32_t entry = stdio[target];
    if (entry == stdio_inherit) continue;
    if (entry == stdio_ignore) {
      // One /dev/null serves every ignored target, opened for both reading and writing so that it
      // suits input and output alike. If a later entry fails, the destructor of the local object
      // closes it.
      if (descriptors.null_fd_ == -1) {
        descriptors.null_fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (descriptors.null_fd_ == -1) {
          return std::unexpected(SystemFailure{errno, "open"});
        }
      }
      descriptors.targets_[target].source = descriptors.null_fd_;
    } else {
      if (auto open = fcntl_or_errno(entry, c::GetFd{}); !open) {
        return std::unexpected(SystemFailure{open.error(), "fcntl", entry});
      }
      // A target taken from itself is inherited as it stands, with no spare
      // copy, so that it hands over with every descriptor of the process
      // taken: 0, 1 and 2 as the standard descriptors are, one past 2 as a
      // kept descriptor is (kept_in_place).
      if (std::cmp_equal(entry, target)) {
        if (target > 2) descriptors.kept_in_place_.push_back(entry);
        continue;
      }
      descriptors.targets_[target].source = entry;
    }
    // Reached only for a target that is replaced. Replacing 0 alone leaves the floor at 3;
    // replacing 4 raises it to 5.
    descriptors.spare_floor_ =
        std::max(descriptors.spare_floor_, static_cast<int>(target) + 1);
  }
  return descriptors;
}

// The moved-from object is still destroyed, so it must give up its descriptor and its targets, or
// its destructor would close /dev/null under the new owner.
StandardDescriptors::StandardDescriptors(StandardDescriptors&& other) noexcept
    : targets_(std::move(other.targets_)),
      kept_in_place_(std::move(other.kept_in_place_)),
      null_fd_(std::exchange(other.null_fd_, -1)),
      spare_floor_(other.spare_floor_) {
  other.targets_.clear();
}

StandardDescriptors::~StandardDescriptors() {
  restore();
  close_if_open(null_fd_);
}

std::optional<SystemFailure> StandardDescriptors::apply() noexcept {
  // Every copy is made before any target changes.
  for (std::size_t index = 0; index < targets_.size(); ++index) {
    Target& target = targets_[index];
    const int fd = static_cast<int>(index);
    if (target.source == unused) continue;
    const auto spare =
        fcntl_or_errno(target.source, c::DupFdCloexec{spare_floor_});
    if (!spare) {
      const SystemFailure failure{spare.error(), "fcntl", target.source};
      restore();
      return failure;
    }
    target.spare_source = *spare;
    // Failure here means the target is closed: saved_target stays unused, which restore() reads as
    // an order to close it.
    const auto flags = fcntl_or_errno(fd, c::GetFd{});
    if (!flags) continue;  // A closed target is closed again on restore.
    target.saved_target_flags = *flags;
    const auto saved = fcntl_or_errno(fd, c::DupFdCloexec{spare_floor_});
    if (!saved) {
      const SystemFailure failure{saved.error(), "fcntl", fd};
      restore();
      return failure;
    }
    target.saved_target = *saved;
  }
  for (std::size_t index = 0; index < targets_.size(); ++index) {
    Target& target = targets_[index];
    const int fd = static_cast<int>(index);
    if (target.spare_source == unused) continue;
    if (::dup2(target.spare_source, fd) == -1) {
      const SystemFailure failure{errno, "dup2", fd};
      restore();
      return failure;
    }
    // Set only once dup2 has succeeded, so that restore() leaves alone a target that was not yet
    // overwritten.
    target.replaced = true;
    if (fd > 2) continue;
    // O_NONBLOCK belongs to the open file, which the target now shares with its source, so
    // clearing it changes the source too. The old flags are kept for restore().
    const auto flags = fcntl_or_errno(fd, c::GetFl{});
    if (flags && (*flags & O_NONBLOCK) != 0) {
      if (fcntl_or_errno(fd, c::SetFl{*flags & ~O_NONBLOCK})) {
        target.changed_file_flags = *flags;
      }
    }
  }
  return std::nullopt;
}

// Errors are not reported: the exec's own failure is what the caller must
// see, and each value put back was read moments before.
void StandardDescriptors::restore() noexcept {
  for (std::size_t index = targets_.size(); index-- > 0;) {
    Target& target = targets_[index];
    const int fd = static_cast<int>(index);
    // This must come before the old target is put back: until then fd still refers to the source's
    // open file, whose flags are the ones to reset.
    if (target.changed_file_flags != unused) {
      std::ignore = fcntl_or_errno(fd, c::SetFl{target.changed_file_flags});
      target.changed_file_flags = unused;
    }
    if (std::exchange(target.replaced, false)) {
      if (target.saved_target == unused) {
        (void)::close(fd);
      } else {
        // A duplicate starts without close-on-exec, so dup3 is told to set it again where the old
        // target had it.
        const int flags =
            (target.saved_target_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0;
        (void)::dup3(target.saved_target, fd, flags);
      }
    }
    // Both fields return to -1, so a second restore() does nothing and apply() can run again.
    close_if_open(target.saved_target);
    close_if_open(target.spare_source);
  }
}

}  // namespace exec_handoff
