#include "do_not_close_on_exit.hpp"

#include "../binding/propagate.hpp"
#include "fcntl.hpp"

namespace exec_handoff {

Done do_not_close_on_exit(std::int32_t fd) {
  // The two calls are not atomic: another thread that closes or reuses the
  // number in between is not guarded against, as with any fcntl pair.
  RETURN_IF_ERROR(fcntl(fd, fd_command::GetFd{}));
  RETURN_IF_ERROR(fcntl(fd, fd_command::SetFd{0}));
  return {};
}

}  // namespace exec_handoff
