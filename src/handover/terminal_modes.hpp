// The terminal a hand-over leaves to the program: cooked, as the shell had
// it before the script put it in raw mode, and raw again if the exec fails.
#pragma once

#include <termios.h>

#include <array>
#include <optional>

namespace exec_handoff {

class TerminalModes {
 public:
  // The settings of each of 0, 1 and 2 that is a terminal, as they are now.
  static TerminalModes save() noexcept;

  // Puts back the mode libuv changed, from libuv's own record
  // (uv_tty_reset_mode, which Node calls itself on its way out): the one
  // record that knows whether a terminal was made raw, and on which
  // descriptor, whichever thread did it. Only where the host has it, and
  // only when `host_has_libuv`: Bun exports a function of that name that is
  // no part of a libuv of its own.
  void reset(bool host_has_libuv) noexcept;

  // After a failed exec: each terminal whose settings changed gets back the
  // ones saved.
  void restore() noexcept;

 private:
  std::array<std::optional<termios>, 3> saved_{};
};

}  // namespace exec_handoff
