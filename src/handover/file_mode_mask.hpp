// The file mode creation mask the program starts with (umask). It belongs
// to the whole process, and every thread's new files take it: it is set
// for the length of each exec attempt only, and put back at once when the
// exec fails. umask cannot fail, so there is nothing to check first.
#pragma once

#include <sys/types.h>

#include <optional>

namespace exec_handoff {

class FileModeMask {
 public:
  explicit FileModeMask(std::optional<mode_t> mask) noexcept : mask_(mask) {}

  void apply() noexcept;
  void restore() noexcept;

 private:
  std::optional<mode_t> mask_;
  std::optional<mode_t> saved_;
};

}  // namespace exec_handoff
