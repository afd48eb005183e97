// What a hand-over changes in the process before the exec, saved first so
// that a failed exec leaves no trace: the open-file flags of descriptors 0,
// 1 and 2, the close-on-exec flag of those and of the kept descriptors, the
// dispositions of SIGPIPE and SIGXFSZ, the calling thread's signal mask, and
// the working directory.
#pragma once

#include <signal.h>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "system_failure.hpp"

namespace exec_handoff {

class HandoverState {
 public:
  // Reads all it will change and changes nothing. A standard descriptor
  // that is not open is left out (the program then finds it closed, as under
  // a shell); a kept descriptor that is not open fails with EBADF. With
  // `saves_directory`, the working directory is held open to come back to.
  static std::expected<HandoverState, SystemFailure> save(
      std::span<const std::int32_t> keep_fds, bool saves_directory);

  HandoverState(HandoverState&& other) noexcept;
  HandoverState& operator=(HandoverState&&) = delete;
  HandoverState(const HandoverState&) = delete;
  HandoverState& operator=(const HandoverState&) = delete;
  // Closes the saved directory descriptor; restores nothing.
  ~HandoverState();

  // In this order: O_NONBLOCK off on 0, 1 and 2 where set; close-on-exec
  // off on those and the kept descriptors; SIGPIPE and SIGXFSZ to their
  // default dispositions; the calling thread's mask emptied; chdir to
  // `directory` when it is not null. A step that fails undoes the steps
  // before it and is reported.
  std::expected<void, SystemFailure> apply(const char* directory);

  // Puts back, in reverse order, what apply changed. Errors are not
  // reported: each value restored was read from the same object moments
  // before, and the exec's own failure is the one the caller must see.
  void restore() noexcept;

 private:
  struct Descriptor {
    int fd;
    int descriptor_flags;
    // Open-file flags; -1 for a kept descriptor, whose flags stay untouched.
    int file_flags;
    bool file_flags_changed = false;
    bool descriptor_flags_changed = false;
  };

  HandoverState() = default;

  std::vector<Descriptor> descriptors_;
  struct sigaction saved_pipe_{};
  struct sigaction saved_file_size_{};
  sigset_t saved_mask_{};
  bool signals_changed_ = false;
  bool mask_changed_ = false;
  int saved_directory_ = -1;
  bool directory_changed_ = false;
};

}  // namespace exec_handoff
