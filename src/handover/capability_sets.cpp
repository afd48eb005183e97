/*
 * Moves capability state between the kernel and 64-bit masks, turning a failed call into a value
 * that pairs errno with the call's name. The effective, permitted and inheritable sets travel
 * together through capget and capset as two 32-bit halves, joined on reading and split on writing.
 * The bounding and ambient sets and the flags go through prctl instead. Nothing is cached, so each
 * read asks the kernel afresh.
 */
#include "capability_sets.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>

#include <cerrno>

// The C library's wrappers of capget(2) and capset(2), which neither glibc
// nor musl declares in a header of its own.
extern "C" int capget(cap_user_header_t header, cap_user_data_t data);
extern "C" int capset(cap_user_header_t header, const cap_user_data_t data);

// Older kernel headers than the ambient set's (Linux 4.3).
#ifndef PR_CAP_AMBIENT
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_CLEAR_ALL 4
#endif

namespace exec_handoff {

namespace {

// Widened before the shift, because shifting a 32-bit value by 32 is undefined. High 0x1 and low
// 0x2 give 0x100000002, that is capabilities 32 and 1.
CapabilityMask joined(std::uint32_t low, std::uint32_t high) noexcept {
  return (CapabilityMask{high} << 32) | low;
}

std::uint32_t low_half(CapabilityMask mask) noexcept {
  return static_cast<std::uint32_t>(mask);
}

std::uint32_t high_half(CapabilityMask mask) noexcept {
  return static_cast<std::uint32_t>(mask >> 32);
}

// For commands that answer 0 on success; those that return a value test for a negative result
// themselves. It must run straight after the prctl call, before anything else can overwrite errno.
std::optional<SystemFailure> prctl_failure(int result) noexcept {
  if (result == 0) return std::nullopt;
  return SystemFailure{errno, "prctl"};
}

}  // namespace

std::expected<CapabilitySets, SystemFailure> read_capabilities() noexcept {
  // Pid 0 names the calling thread. With version 3 the kernel fills two data elements, so a
  // shorter array would be overrun.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::capget(&header, data) != 0) {
    return std::unexpected(SystemFailure{errno, "capget"});
  }
  return CapabilitySets{joined(data[0].effective, data[1].effective),
                        joined(data[0].permitted, data[1].permitted),
                        joined(data[0].inheritable, data[1].inheritable)};
}

std::optional<SystemFailure> write_capabilities(
    const CapabilitySets& sets) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Element 0 carries capabilities 0 to 31 and element 1 carries 32 to 63. All three sets are
  // replaced at once, so a caller that changes one must pass the others as read.
  __user_cap_data_struct data[2]{
      {low_half(sets.effective), low_half(sets.permitted),
       low_half(sets.inheritable)},
      {high_half(sets.effective), high_half(sets.permitted),
       high_half(sets.inheritable)}};
  if (::capset(&header, data) != 0) return SystemFailure{errno, "capset"};
  return std::nullopt;
}

std::expected<CapabilityMask, SystemFailure> read_bounding_set() noexcept {
  CapabilityMask mask = 0;
  // EINVAL past the last capability the kernel knows.
  for (int capability = 0; capability < 64; ++capability) {
    const int held = ::prctl(
        PR_CAPBSET_READ, static_cast<unsigned long>(capability), 0UL, 0UL, 0UL);
    if (held < 0) {
      if (errno == EINVAL) break;
      return std::unexpected(SystemFailure{errno, "prctl"});
    }
    // An answer of 0 means a known capability that is no longer in the set, so the scan goes on.
    if (held == 1) mask |= capability_bit(capability);
  }
  return mask;
}

std::optional<SystemFailure> drop_from_bounding_set(int capability) noexcept {
  return prctl_failure(::prctl(
      PR_CAPBSET_DROP, static_cast<unsigned long>(capability), 0UL, 0UL, 0UL));
}

std::optional<SystemFailure> clear_ambient_set() noexcept {
  return prctl_failure(::prctl(
      PR_CAP_AMBIENT, static_cast<unsigned long>(PR_CAP_AMBIENT_CLEAR_ALL), 0UL,
      0UL, 0UL));
}

std::optional<SystemFailure> raise_ambient(int capability) noexcept {
  // Fails with EPERM unless the capability is already in both the permitted and the inheritable
  // set.
  return prctl_failure(
      ::prctl(PR_CAP_AMBIENT, static_cast<unsigned long>(PR_CAP_AMBIENT_RAISE),
              static_cast<unsigned long>(capability), 0UL, 0UL));
}

std::expected<int, SystemFailure> read_securebits() noexcept {
  const int bits = ::prctl(PR_GET_SECUREBITS, 0UL, 0UL, 0UL, 0UL);
  if (bits < 0) return std::unexpected(SystemFailure{errno, "prctl"});
  return bits;
}

std::expected<bool, SystemFailure> read_keep_capabilities() noexcept {
  const int keep = ::prctl(PR_GET_KEEPCAPS, 0UL, 0UL, 0UL, 0UL);
  if (keep < 0) return std::unexpected(SystemFailure{errno, "prctl"});
  return keep == 1;
}

std::optional<SystemFailure> set_keep_capabilities(bool keep) noexcept {
  return prctl_failure(
      ::prctl(PR_SET_KEEPCAPS, keep ? 1UL : 0UL, 0UL, 0UL, 0UL));
}

}  // namespace exec_handoff
