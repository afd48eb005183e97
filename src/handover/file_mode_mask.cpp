/*
 * Sets the umask and later puts the old one back.
 */
#include "file_mode_mask.hpp"

#include <sys/stat.h>

#include <utility>

namespace exec_handoff {

void FileModeMask::apply() noexcept {
  // A repeated call keeps the first saved mask.
  if (mask_ && !saved_) saved_ = ::umask(*mask_);
}

void FileModeMask::restore() noexcept {
  if (auto saved = std::exchange(saved_, std::nullopt)) (void)::umask(*saved);
}

}  // namespace exec_handoff
