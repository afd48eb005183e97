// The program's descriptors 0, 1 and 2 taken from other descriptors
// (`stdio`), for the length of each exec attempt only: the process's own
// 0, 1 and 2 are what every thread of Node writes to, so they are swapped
// right before the execve and put back at once when it fails.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "system_failure.hpp"

namespace exec_handoff {

// The entries of `stdio` besides descriptor numbers, as handoff.js encodes
// them.
inline constexpr std::int32_t stdio_inherit = -1;
inline constexpr std::int32_t stdio_ignore = -2;

class StandardDescriptors {
 public:
  // `stdio` is empty (all inherited) or holds one entry per target 0, 1
  // and 2. Checks that every source is open and opens /dev/null for
  // 'ignore', so that nothing fails later for want of a source; a failure is
  // reported and nothing is left open.
  static std::expected<StandardDescriptors, SystemFailure> prepare(
      std::span<const std::int32_t> stdio);

  StandardDescriptors(StandardDescriptors&& other) noexcept;
  StandardDescriptors& operator=(StandardDescriptors&&) = delete;
  StandardDescriptors(const StandardDescriptors&) = delete;
  StandardDescriptors& operator=(const StandardDescriptors&) = delete;
  ~StandardDescriptors();

  // Whether target `fd` (0, 1 or 2) is taken from elsewhere.
  bool rewires(int fd) const noexcept { return sources_[fd] != unused; }

  // Right before an execve. Each source is first copied to a spare
  // descriptor (close-on-exec, above 2), and each target saved there too,
  // so that an overlap (1 and 2 swapped, 0 taken from 1) reads every source
  // as it was; then each spare copy is dup2'd onto its target, which makes
  // the target inheritable, and the target made blocking, as the process's
  // own standard descriptors are. A failure undoes what was done.
  std::optional<SystemFailure> apply() noexcept;

  // Right after a failed execve: the targets back as they were (their
  // close-on-exec flag included, a target that was closed closed again),
  // the sources' blocking mode back, the spare copies closed.
  void restore() noexcept;

 private:
  static constexpr int unused = -1;

  StandardDescriptors() = default;

  std::array<int, 3> sources_{unused, unused, unused};
  // /dev/null, opened for 'ignore'.
  int null_fd_ = -1;
  std::array<int, 3> spare_sources_{unused, unused, unused};
  std::array<int, 3> saved_targets_{unused, unused, unused};
  std::array<int, 3> saved_target_flags_{0, 0, 0};
  std::array<int, 3> changed_file_flags_{unused, unused, unused};
  std::array<bool, 3> replaced_{false, false, false};
};

}  // namespace exec_handoff
