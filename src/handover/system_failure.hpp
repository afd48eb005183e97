// A system call of the hand-over that failed: which call, the error number
// it left, and the descriptor it was given when that is what it failed on.
// Kept apart from CallError because the caller needs the number itself (for
// `errno` and `code`), not only its text.
#pragma once

#include <optional>
#include <string_view>

namespace exec_handoff {

struct SystemFailure {
  int error;
  std::string_view syscall;
  std::optional<int> fd = std::nullopt;
};

}  // namespace exec_handoff
