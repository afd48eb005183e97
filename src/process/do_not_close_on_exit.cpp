#include "do_not_close_on_exit.hpp"

#include "fcntl.hpp"

namespace exec_handoff {

Done do_not_close_on_exit(std::int32_t fd) {
  // The two calls are not atomic: another thread that closes or reuses the
  // number in between is not guarded against, as with any fcntl pair.
  if (auto flags = fcntl(fd, fd_command::GetFd{}); !flags) {
    return std::unexpected(std::move(flags.error()));
  }
  if (auto set = fcntl(fd, fd_command::SetFd{0}); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return {};
}

}  // namespace exec_handoff
