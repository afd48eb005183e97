// The program's whole capability set (`capabilities`), as util-linux
// setpriv leaves it:
//   with a change of user   --inh-caps=-all,+X --ambient-caps=-all,+X
//                           --bounding-set=-all,+X: the listed capabilities
//                           survive the change of ids (keep-caps) and the
//                           exec (the ambient set), and the program, as
//                           that user, holds exactly those;
//   without one             --bounding-set=-all,+X --inh-caps=-all,+X: a
//                           root program gets its permitted and effective
//                           sets from those two alone.
// Everything here applies to the calling thread alone, the one that execs.
//
// Order within the hand-over: confine() (reversible), then
// drop_bounding_set(), which cannot be undone, then the change of ids, then
// keep_through_exec().
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "capability_sets.hpp"
#include "system_failure.hpp"

namespace exec_handoff {

class CapabilityChange {
 public:
  // Decided from the thread's sets without changing anything: EPERM
  // (capset) for a capability this thread does not hold in its permitted
  // and bounding sets, or one this kernel lacks; EPERM (prctl) when the
  // bounding set must shrink without CAP_SETPCAP, or when the securebits
  // forbid what a change of user needs (raising the ambient set, keeping
  // capabilities across setuid).
  static std::expected<CapabilityChange, SystemFailure> prepare(
      std::span<const std::int32_t> capabilities, bool with_user);

  // The inheritable set narrowed to the list, and keep-caps set when the
  // user changes. A failure undoes what was done.
  std::optional<SystemFailure> confine() noexcept;
  // Puts back what confine() changed.
  void restore() noexcept;

  // Whether drop_bounding_set() has anything to drop.
  bool drops_bounding_set() const noexcept {
    return (bounding_ & ~wanted_) != 0;
  }
  // Drops, one capability at a time, what the list leaves out; a failure
  // stops there, and what was dropped stays dropped (shrank()).
  std::optional<SystemFailure> drop_bounding_set() noexcept;
  bool shrank() const noexcept { return shrank_; }

  // After the change of ids: permitted, effective and inheritable sets
  // made the list, and the ambient set too.
  std::optional<SystemFailure> keep_through_exec() noexcept;

 private:
  CapabilityChange() = default;

  CapabilityMask wanted_ = 0;
  CapabilityMask bounding_ = 0;
  CapabilitySets saved_{};
  bool saved_keep_ = false;
  bool with_user_ = false;
  bool confined_ = false;
  bool keep_changed_ = false;
  bool shrank_ = false;
};

}  // namespace exec_handoff
