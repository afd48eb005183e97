/*
 * Narrows the calling thread's capabilities in stages that share one object. The preparation reads
 * the current sets and refuses a request its checks rule out before anything changes; the later
 * steps work from the masks it saved and do not read the kernel again. Flags record which
 * reversible changes were made, so that undoing touches those alone.
 */
#include "capability_change.hpp"

#include <linux/capability.h>
#include <linux/securebits.h>

#include <cerrno>
#include <utility>

namespace exec_handoff {

namespace {

// The highest bit of a 64-bit mask. Larger or negative numbers are refused before they reach
// capability_bit, where such a shift would be undefined.
constexpr int last_bit = 63;

std::unexpected<SystemFailure> not_permitted(std::string_view syscall) {
  return std::unexpected(SystemFailure{EPERM, syscall});
}

}  // namespace

std::expected<CapabilityChange, SystemFailure> CapabilityChange::prepare(
    std::span<const std::int32_t> capabilities, bool with_user) {
  CapabilityChange change;
  change.with_user_ = with_user;
  for (const std::int32_t capability : capabilities) {
    if (capability < 0 || capability > last_bit) return not_permitted("capset");
    change.wanted_ |= capability_bit(capability);
  }
  auto sets = read_capabilities();
  if (!sets) return std::unexpected(sets.error());
  change.saved_ = *sets;
  auto bounding = read_bounding_set();
  if (!bounding) return std::unexpected(bounding.error());
  change.bounding_ = *bounding;
  // A capability outside the bounding set cannot enter the inheritable
  // set, and one outside the permitted set cannot be kept.
  if ((change.wanted_ & ~(sets->permitted & *bounding)) != 0) {
    // With wanted 0b101, permitted 0b111 and bounding 0b011, the two sets share 0b011; bit 2 is
    // left over and the list is refused.
    return not_permitted("capset");
  }
  if (change.drops_bounding_set() &&
      (sets->effective & capability_bit(CAP_SETPCAP)) == 0) {
    return not_permitted("prctl");
  }
  if (with_user) {
    auto bits = read_securebits();
    if (!bits) return std::unexpected(bits.error());
    auto keep = read_keep_capabilities();
    if (!keep) return std::unexpected(keep.error());
    change.saved_keep_ = *keep;
    // A locked flag matters only while it is off: when it is already on, confine() has nothing to
    // set.
    if ((*bits & SECBIT_KEEP_CAPS_LOCKED) != 0 && !*keep) {
      return not_permitted("prctl");
    }
    if (change.wanted_ != 0 && (*bits & SECBIT_NO_CAP_AMBIENT_RAISE) != 0) {
      return not_permitted("prctl");
    }
  }
  return change;
}

std::optional<SystemFailure> CapabilityChange::confine() noexcept {
  CapabilitySets narrowed = saved_;
  narrowed.inheritable = wanted_;
  // Effective and permitted stay as saved, since drop_bounding_set() still needs CAP_SETPCAP
  // afterwards.
  if (auto failed = write_capabilities(narrowed)) return failed;
  confined_ = true;
  if (with_user_ && !saved_keep_) {
    if (auto failed = set_keep_capabilities(true)) {
      restore();
      return failed;
    }
    keep_changed_ = true;
  }
  return std::nullopt;
}

// Errors are not reported: the values put back were read moments before.
void CapabilityChange::restore() noexcept {
  // Each flag is cleared as it is tested, so a second call does nothing.
  if (std::exchange(keep_changed_, false)) {
    (void)set_keep_capabilities(saved_keep_);
  }
  if (std::exchange(confined_, false)) (void)write_capabilities(saved_);
}

std::optional<SystemFailure> CapabilityChange::drop_bounding_set() noexcept {
  for (int capability = 0; capability <= last_bit; ++capability) {
    // With bounding 0b1111 and wanted 0b0101, only bits 1 and 3 are dropped.
    if ((bounding_ & ~wanted_ & capability_bit(capability)) == 0) continue;
    if (auto failed = drop_from_bounding_set(capability)) return failed;
    shrank_ = true;
  }
  return std::nullopt;
}

std::optional<SystemFailure> CapabilityChange::keep_through_exec() noexcept {
  if (!with_user_) return std::nullopt;
  // This must come before the raises below: the kernel lets a capability into the ambient set only
  // if it is both permitted and inheritable.
  if (auto failed = write_capabilities({wanted_, wanted_, wanted_})) {
    return failed;
  }
  if (auto failed = clear_ambient_set()) return failed;
  for (int capability = 0; capability <= last_bit; ++capability) {
    if ((wanted_ & capability_bit(capability)) == 0) continue;
    if (auto failed = raise_ambient(capability)) return failed;
  }
  return std::nullopt;
}

}  // namespace exec_handoff
