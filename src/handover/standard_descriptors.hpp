// The program's descriptors taken from other descriptors (`stdio`): 0, 1
// and 2, and any number past them (a listening socket at 3), for the length
// of each exec attempt only. The process's own 0, 1 and 2 are what every
// thread of Node writes to, and its other descriptors are Node's too, so
// they are swapped right before the execve and put back at once when it
// fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "system_failure.hpp"

namespace exec_handoff {

// The entries of `stdio` besides descriptor numbers, as handoff.js encodes
// them.
inline constexpr std::int32_t stdio_inherit = -1;
inline constexpr std::int32_t stdio_ignore = -2;

class StandardDescriptors {
 public:
  // `stdio` is empty (all inherited) or holds one entry per target from 0
  // up. Checks that every source is open and opens /dev/null for 'ignore',
  // so that nothing fails later for want of a source; a failure is
  // reported and nothing is left open.
  static std::expected<StandardDescriptors, SystemFailure> prepare(
      std::span<const std::int32_t> stdio);

  StandardDescriptors(StandardDescriptors&& other) noexcept;
  StandardDescriptors& operator=(StandardDescriptors&&) = delete;
  StandardDescriptors(const StandardDescriptors&) = delete;
  StandardDescriptors& operator=(const StandardDescriptors&) = delete;
  ~StandardDescriptors();

  // The targets past 2 taken from themselves: the hand-over keeps them as
  // it keeps `keepFds`.
  std::span<const std::int32_t> kept_in_place() const noexcept {
    return kept_in_place_;
  }

  // Whether target `fd` is taken from elsewhere.
  bool rewires(int fd) const noexcept {
    return fd >= 0 && static_cast<std::size_t>(fd) < targets_.size() &&
           targets_[static_cast<std::size_t>(fd)].source != unused;
  }

  // Right before an execve. Each source is first copied to a spare
  // descriptor (close-on-exec, above every target, so that no spare takes
  // a target's number while it is closed), and each target saved there too,
  // so that an overlap (1 and 2 swapped, 0 taken from 1, 3 and 4 swapped)
  // reads every source as it was; then each spare copy is dup2'd onto its
  // target, which makes the target inheritable, and a target among 0, 1 and
  // 2 made blocking, as the process's own standard descriptors are (libuv's
  // rule: a descriptor past 2 keeps its mode). A failure undoes what was
  // done.
  std::optional<SystemFailure> apply() noexcept;

  // Right after a failed execve: the targets back as they were (their
  // close-on-exec flag included, a target that was closed closed again),
  // the sources' blocking mode back, the spare copies closed.
  void restore() noexcept;

 private:
  static constexpr int unused = -1;

  struct Target {
    int source = unused;
    int spare_source = unused;
    int saved_target = unused;
    int saved_target_flags = 0;
    int changed_file_flags = unused;
    bool replaced = false;
  };

  StandardDescriptors() = default;

  std::vector<Target> targets_;
  std::vector<std::int32_t> kept_in_place_;
  // /dev/null, opened for 'ignore'.
  int null_fd_ = -1;
  // The lowest number a spare copy may take.
  int spare_floor_ = 3;
};

}  // namespace exec_handoff
