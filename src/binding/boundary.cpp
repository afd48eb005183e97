#include "boundary.hpp"

#include <unistd.h>

#include <cstdlib>

namespace exec_handoff {

void die(std::string_view what) noexcept {
  constexpr std::string_view prefix = "exec-handoff: ";
  const std::string_view parts[] = {prefix, what, "\n"};
  for (std::string_view part : parts) {
    // A short write to a closed or full stderr is not worth retrying: the
    // process is about to abort either way.
    if (::write(STDERR_FILENO, part.data(), part.size()) < 0) break;
  }
  std::abort();
}

}  // namespace exec_handoff
