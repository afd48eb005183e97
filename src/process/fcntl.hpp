// The module's typed wrapper over fcntl(2).
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <variant>

#include "../binding/call_error.hpp"

namespace exec_handoff {

// One struct per descriptor-control command, carrying that command's own
// argument. The <fcntl.h> macros own the F_* spellings, hence the CamelCase
// names; `value` is the Linux command number.
namespace fd_command {

// clang-format off: one command a line reads as the table it is.
struct DupFd { static constexpr int value = 0; std::int32_t lowest; };
struct DupFdCloexec { static constexpr int value = 1030; std::int32_t lowest; };
struct GetFd { static constexpr int value = 1; };
struct SetFd { static constexpr int value = 2; std::int32_t flags; };
struct GetFl { static constexpr int value = 3; };
struct SetFl { static constexpr int value = 4; std::int32_t flags; };
struct SetLk { static constexpr int value = 6; struct flock* lock; };
struct SetLkw { static constexpr int value = 7; struct flock* lock; };
struct GetLk { static constexpr int value = 5; struct flock* lock; };
struct OfdSetLk { static constexpr int value = 37; struct flock* lock; };
struct OfdSetLkw { static constexpr int value = 38; struct flock* lock; };
struct OfdGetLk { static constexpr int value = 36; struct flock* lock; };
struct AddSeals { static constexpr int value = 1033; std::int32_t seals; };
struct GetSeals { static constexpr int value = 1034; };
struct GetPipeSz { static constexpr int value = 1032; };
struct SetPipeSz { static constexpr int value = 1031; std::int32_t capacity; };
// clang-format on

}  // namespace fd_command

// In the declared order; the alternative's index is the variant's number.
using FdCommand = std::variant<
    fd_command::DupFd, fd_command::DupFdCloexec, fd_command::GetFd,
    fd_command::SetFd, fd_command::GetFl, fd_command::SetFl, fd_command::SetLk,
    fd_command::SetLkw, fd_command::GetLk, fd_command::OfdSetLk,
    fd_command::OfdSetLkw, fd_command::OfdGetLk, fd_command::AddSeals,
    fd_command::GetSeals, fd_command::GetPipeSz, fd_command::SetPipeSz>;

// One system call, never retried (not even after EINTR). -1 becomes
// "fcntl failed with code " and the error number's text; any other return is
// the command's own result.
Result<std::int32_t> fcntl(std::int32_t fd, const FdCommand& command);

// The same single call for callers that report the number itself: the
// calling thread's errno, read as the very next step after the call.
std::expected<std::int32_t, int> fcntl_or_errno(
    std::int32_t fd, const FdCommand& command) noexcept;

}  // namespace exec_handoff
