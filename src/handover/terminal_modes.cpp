#include "terminal_modes.hpp"

#include <cstring>

// Resolved when the library is loaded, against the host process: Node
// exports libuv's functions, and a host that does not leaves it null. A weak
// reference rather than dlsym, which lived in libdl before glibc 2.34 and
// since carries a symbol version above the library's floor.
extern "C" int uv_tty_reset_mode(void) __attribute__((weak));

namespace exec_handoff {

namespace {

bool same(const termios& a, const termios& b) noexcept {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

TerminalModes TerminalModes::save() noexcept {
  TerminalModes modes;
  for (int fd = 0; fd <= 2; ++fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) modes.saved_[fd] = settings;
  }
  return modes;
}

void TerminalModes::reset(bool host_has_libuv) noexcept {
  // Nothing to put back unless a standard descriptor is a terminal; libuv's
  // record may name another descriptor, but only these reach the program.
  bool terminal = false;
  for (const auto& settings : saved_)
    terminal = terminal || settings.has_value();
  if (!terminal || !host_has_libuv || uv_tty_reset_mode == nullptr) return;
  // UV_EBUSY while another thread is inside uv_tty_set_mode: the mode is
  // then the one that call leaves, as it would be for a shell's exec.
  (void)uv_tty_reset_mode();
}

void TerminalModes::restore() noexcept {
  for (int fd = 2; fd >= 0; --fd) {
    const auto& settings = saved_[fd];
    if (!settings) continue;
    termios now{};
    if (::tcgetattr(fd, &now) == 0 && !same(now, *settings)) {
      (void)::tcsetattr(fd, TCSANOW, &*settings);
    }
  }
}

}  // namespace exec_handoff
