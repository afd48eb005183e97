#include "fcntl.hpp"

#include <cerrno>
#include <type_traits>

#include "error_number.hpp"

namespace exec_handoff {

namespace {

namespace c = fd_command;

static_assert(c::DupFd::value == F_DUPFD);
static_assert(c::DupFdCloexec::value == F_DUPFD_CLOEXEC);
static_assert(c::GetFd::value == F_GETFD);
static_assert(c::SetFd::value == F_SETFD);
static_assert(c::GetFl::value == F_GETFL);
static_assert(c::SetFl::value == F_SETFL);
static_assert(c::SetLk::value == F_SETLK);
static_assert(c::SetLkw::value == F_SETLKW);
static_assert(c::GetLk::value == F_GETLK);
static_assert(c::OfdSetLk::value == F_OFD_SETLK);
static_assert(c::OfdSetLkw::value == F_OFD_SETLKW);
static_assert(c::OfdGetLk::value == F_OFD_GETLK);
static_assert(c::AddSeals::value == F_ADD_SEALS);
static_assert(c::GetSeals::value == F_GET_SEALS);
static_assert(c::GetPipeSz::value == F_GETPIPE_SZ);
static_assert(c::SetPipeSz::value == F_SETPIPE_SZ);

// The third argument goes to the system unchanged: an int for integer and
// flag commands, the caller's struct flock for lock commands, nothing at all
// for commands that take none.
template <typename Variant>
int issue_one(std::int32_t fd, const Variant& variant) noexcept {
  constexpr int cmd = Variant::value;
  if constexpr (std::is_same_v<Variant, c::GetFd> ||
                std::is_same_v<Variant, c::GetFl> ||
                std::is_same_v<Variant, c::GetSeals> ||
                std::is_same_v<Variant, c::GetPipeSz>) {
    return ::fcntl(fd, cmd);
  } else {
    // Every other variant has exactly one member: its argument.
    const auto& [argument] = variant;
    return ::fcntl(fd, cmd, argument);
  }
}

// Dispatched by comparing the index rather than through std::visit's table
// of functions: the system call is then issued from this frame, one return
// fewer on the way back. Kernels that refill the return stack buffer on
// every system call (RSB filling, SRSO's safe RET) make each return after
// it a mispredicted one, and a call from JavaScript pays for every level.
template <std::size_t Index = 0>
int issue(std::int32_t fd, const FdCommand& command) noexcept {
  if constexpr (Index + 1 < std::variant_size_v<FdCommand>) {
    if (command.index() != Index) return issue<Index + 1>(fd, command);
  }
  return issue_one(fd, *std::get_if<Index>(&command));
}
}  // namespace

std::expected<std::int32_t, int> fcntl_or_errno(
    std::int32_t fd, const FdCommand& command) noexcept {
  const int result = issue(fd, command);
  if (result == -1) return std::unexpected(errno);
  return result;
}

Result<std::int32_t> fcntl(std::int32_t fd, const FdCommand& command) {
  const int result = issue(fd, command);
  if (result == -1) {
    const ErrorNumber error = last_error_number();
    return fail(StatusCode::GenericFailure, system_call_reason("fcntl", error));
  }
  return result;
}

}  // namespace exec_handoff
