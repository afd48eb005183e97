// Tiny wrappers of the kernel's capability interface for the calling
// thread: capget and capset (version 3, 64 bits a set) and the prctl
// commands of the bounding and ambient sets and the securebits. Each
// returns its error as a value. Capabilities belong to a thread, not to
// the process: only the thread that execs passes them to the program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "system_failure.hpp"

namespace exec_handoff {

// Bit n stands for capability n.
using CapabilityMask = std::uint64_t;

constexpr CapabilityMask capability_bit(int capability) noexcept {
  return CapabilityMask{1} << capability;
}

struct CapabilitySets {
  CapabilityMask effective = 0;
  CapabilityMask permitted = 0;
  CapabilityMask inheritable = 0;
};

std::expected<CapabilitySets, SystemFailure> read_capabilities() noexcept;
std::optional<SystemFailure> write_capabilities(
    const CapabilitySets& sets) noexcept;

// The bounding set as far as this kernel has capabilities: those it does not
// know are absent from it.
std::expected<CapabilityMask, SystemFailure> read_bounding_set() noexcept;
std::optional<SystemFailure> drop_from_bounding_set(int capability) noexcept;

std::optional<SystemFailure> clear_ambient_set() noexcept;
std::optional<SystemFailure> raise_ambient(int capability) noexcept;

std::expected<int, SystemFailure> read_securebits() noexcept;
std::expected<bool, SystemFailure> read_keep_capabilities() noexcept;
std::optional<SystemFailure> set_keep_capabilities(bool keep) noexcept;

}  // namespace exec_handoff
