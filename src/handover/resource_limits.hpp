// The program's resource limits (`rlimits`), as util-linux prlimit sets
// them for a program it starts: setrlimit on this process right before the
// exec. Limits belong to the whole process, so each is changed for the
// length of an exec attempt only and put back when the exec fails, but for
// a lowered hard limit: only a privileged process may raise it again, and
// the hand-over counts it as past the point of no return.
#pragma once

#include <sys/resource.h>

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "system_failure.hpp"

namespace exec_handoff {

// One limit as handoff.js sends it: `soft` and `hard` are a count, infinity
// for unlimited, or -1 to keep the current value.
struct LimitRequest {
  int resource;
  double soft;
  double hard;
};

class ResourceLimits {
 public:
  // Every limit read and checked without changing anything: EINVAL
  // (setrlimit) for an unknown resource, a value that is not a count this
  // system's rlim_t holds, or a soft limit above the hard one; EPERM
  // (setrlimit) for a hard limit raised without CAP_SYS_RESOURCE, or a
  // descriptor limit above the kernel's fs.nr_open.
  static std::expected<ResourceLimits, SystemFailure> prepare(
      std::span<const LimitRequest> limits);

  // Sets each limit, those that lower a hard limit last; a failure puts
  // back those already set, as far as it can.
  std::optional<SystemFailure> apply() noexcept;
  // Puts back, in reverse order, every limit apply() set.
  void restore() noexcept;

  // Whether apply() lowered a hard limit (which restore() may fail to raise
  // again): from then on there is no way back.
  bool lowered_hard_limit() const noexcept { return lowered_hard_limit_; }

 private:
  struct Change {
    int resource;
    struct rlimit target;
    struct rlimit saved;
    bool lowers_hard = false;
    bool applied = false;
  };

  ResourceLimits() = default;

  std::vector<Change> changes_;
  bool lowered_hard_limit_ = false;
};

}  // namespace exec_handoff
