#include "resource_limits.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ranges>
#include <utility>

#include "capability_sets.hpp"

namespace exec_handoff {

namespace {

std::unexpected<SystemFailure> refused(int error) {
  return std::unexpected(SystemFailure{error, "setrlimit"});
}

// handoff.js's value for a limit that stays as it is.
constexpr double unchanged = -1;

// `value` as a limit; none for what rlim_t cannot hold (a 32-bit rlim_t,
// above 4 GiB) or what is no count at all.
std::optional<rlim_t> limit_of(double value) {
  if (std::isinf(value) && value > 0) return RLIM_INFINITY;
  if (!std::isfinite(value) || value < 0 || std::trunc(value) != value) {
    return std::nullopt;
  }
  // Below RLIM_INFINITY, which would turn a count into "unlimited".
  if (value >= static_cast<double>(RLIM_INFINITY)) return std::nullopt;
  return static_cast<rlim_t>(value);
}

// The kernel refuses a descriptor limit above fs.nr_open (EPERM, even to
// root); unreadable, the limit is left to the kernel to judge.
std::optional<rlim_t> descriptor_ceiling() {
  const int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
  if (fd == -1) return std::nullopt;
  char text[32]{};
  const ssize_t count = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (count <= 0) return std::nullopt;
  char* end = nullptr;
  const unsigned long long ceiling = std::strtoull(text, &end, 10);
  if (end == text) return std::nullopt;
  return static_cast<rlim_t>(ceiling);
}

}  // namespace

std::expected<ResourceLimits, SystemFailure> ResourceLimits::prepare(
    std::span<const LimitRequest> limits) {
  ResourceLimits prepared;
  if (limits.empty()) return prepared;
  auto sets = read_capabilities();
  if (!sets) return std::unexpected(sets.error());
  const bool may_raise =
      (sets->effective & capability_bit(CAP_SYS_RESOURCE)) != 0;
  prepared.changes_.reserve(limits.size());
  for (const LimitRequest& limit : limits) {
    if (limit.resource < 0 || limit.resource >= RLIM_NLIMITS) {
      return refused(EINVAL);
    }
    Change change{limit.resource, {}, {}};
    // __rlimit_resource on glibc, int on musl.
    const auto resource = static_cast<decltype(RLIMIT_NOFILE)>(limit.resource);
    if (::getrlimit(resource, &change.saved) != 0) {
      return std::unexpected(SystemFailure{errno, "getrlimit"});
    }
    const auto soft =
        limit.soft == unchanged ? change.saved.rlim_cur : limit_of(limit.soft);
    const auto hard =
        limit.hard == unchanged ? change.saved.rlim_max : limit_of(limit.hard);
    if (!soft || !hard || *soft > *hard) return refused(EINVAL);
    change.target = {*soft, *hard};
    if (*hard > change.saved.rlim_max && !may_raise) return refused(EPERM);
    if (limit.resource == RLIMIT_NOFILE && *hard > change.saved.rlim_max) {
      if (const auto ceiling = descriptor_ceiling();
          ceiling && *hard > *ceiling) {
        return refused(EPERM);
      }
    }
    change.lowers_hard = *hard < change.saved.rlim_max;
    prepared.changes_.push_back(change);
  }
  std::ranges::stable_partition(prepared.changes_, [](const Change& change) {
    return !change.lowers_hard;
  });
  return prepared;
}

std::optional<SystemFailure> ResourceLimits::apply() noexcept {
  for (Change& change : changes_) {
    const auto resource = static_cast<decltype(RLIMIT_NOFILE)>(change.resource);
    if (::setrlimit(resource, &change.target) != 0) {
      const SystemFailure failure{errno, "setrlimit"};
      restore();
      return failure;
    }
    change.applied = true;
    if (change.lowers_hard) lowered_hard_limit_ = true;
  }
  return std::nullopt;
}

// Errors are not reported: each value put back was read moments before.
void ResourceLimits::restore() noexcept {
  for (Change& change : std::ranges::reverse_view(changes_)) {
    if (!std::exchange(change.applied, false)) continue;
    const auto resource = static_cast<decltype(RLIMIT_NOFILE)>(change.resource);
    (void)::setrlimit(resource, &change.saved);
  }
}

}  // namespace exec_handoff
