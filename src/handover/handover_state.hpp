// What a hand-over changes in the process besides the working directory,
// saved first so that a failed exec leaves no trace: the open-file flags of
// descriptors 0, 1 and 2, the close-on-exec flag of those and of the kept
// descriptors, the dispositions of SIGPIPE and SIGXFSZ, the calling
// thread's signal mask, and the offset of descriptor 0 when bytes read from
// it are given back.
//
// Descriptor flags and dispositions belong to the whole process, and other
// threads go on running while a hand-over is in flight. So nothing another
// thread could fall into is changed for longer than an exec attempt:
// an ignored SIGPIPE or SIGXFSZ gets a handler that does nothing, which
// execve resets to the default for the program while every other thread
// still gets EPIPE and EFBIG; O_NONBLOCK and close-on-exec are cleared only
// right before each execve and set again at once when it fails.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "system_failure.hpp"

namespace exec_handoff {

class HandoverState {
 public:
  // Reads all it will change and changes nothing. A standard descriptor
  // that is not open is left out (the program then finds it closed, as under
  // a shell), and so is any descriptor, standard or kept, that the program
  // takes from another descriptor (`replaced[fd]`, see StandardDescriptors),
  // whose rewiring saves and puts it back; a kept descriptor that is not
  // open fails with EBADF. With `give_back` above 0, the offset of
  // descriptor 0 is saved too.
  static std::expected<HandoverState, SystemFailure> save(
      std::span<const std::int32_t> keep_fds, std::int32_t give_back = 0,
      const std::vector<bool>& replaced = {});

  HandoverState(HandoverState&& other) noexcept = default;
  HandoverState& operator=(HandoverState&&) = delete;
  HandoverState(const HandoverState&) = delete;
  HandoverState& operator=(const HandoverState&) = delete;
  ~HandoverState() = default;

  // For the whole hand-over: an ignored SIGPIPE or SIGXFSZ caught by a
  // handler that does nothing (a caught or default one is left, since execve
  // resets a caught one itself), the calling thread's mask emptied, and
  // descriptor 0 moved back by `give_back` bytes. A step that fails undoes
  // the steps before it and is reported.
  std::expected<void, SystemFailure> apply();

  // Right before an execve: O_NONBLOCK off on 0, 1 and 2 where set, then
  // close-on-exec off on those and the kept descriptors. A step that fails
  // undoes the steps before it and is reported.
  std::optional<SystemFailure> open_descriptors() noexcept;

  // Right after a failed execve: the flags open_descriptors changed, put
  // back in reverse order.
  void close_descriptors() noexcept;

  // Puts back, in reverse order, everything changed and not yet put back.
  // Errors are not reported: each value restored was read from the same
  // object moments before, and the exec's own failure is the one the caller
  // must see.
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

  struct Disposition {
    int signal;
    struct sigaction saved;
    bool changed = false;
  };

  HandoverState() = default;

  std::vector<Descriptor> descriptors_;
  Disposition dispositions_[2] = {{SIGPIPE, {}}, {SIGXFSZ, {}}};
  sigset_t saved_mask_{};
  bool mask_changed_ = false;
  std::int32_t give_back_ = 0;
  off_t saved_offset_ = -1;
  bool offset_changed_ = false;
};

}  // namespace exec_handoff
