/*
 * Ends the process after a failed exec or step, leaving one line on descriptor 2 and an exit
 * status. Both public functions only build the subject, the part of the line that says what
 * failed; end_with() puts the error's name and words before it, writes the line and exits. Each
 * stage that allocates has a fallback that needs less, so running out of memory shortens the
 * message but still ends the process.
 */
#include "point_of_no_return.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "../process/error_number.hpp"

namespace exec_handoff {

namespace {

// libuv's wording (uv_strerror) of the errors an execve gives, which
// Node's own errors carry; another number keeps the kernel's wording.
std::string_view libuv_words(int error) noexcept {
  switch (error) {
    case E2BIG:
      return "argument list too long";
    case EACCES:
      return "permission denied";
    case EAGAIN:
      return "resource temporarily unavailable";
    case EFAULT:
      return "bad address in system call argument";
    case EINVAL:
      return "invalid argument";
    case EIO:
      return "i/o error";
    case EISDIR:
      return "illegal operation on a directory";
    case ELOOP:
      return "too many symbolic links encountered";
    case EMFILE:
      return "too many open files";
    case ENAMETOOLONG:
      return "name too long";
    case ENFILE:
      return "file table overflow";
    case ENOENT:
      return "no such file or directory";
    case ENOEXEC:
      return "exec format error";
    case ENOMEM:
      return "not enough memory";
    case ENOTDIR:
      return "not a directory";
    case EPERM:
      return "operation not permitted";
    case ETXTBSY:
      return "text file is busy";
    default:
      return ErrorNumber::of(error).description();
  }
}

void write_all(std::string_view text) noexcept {
  // A write may take only part of the text, so the loop sends what remains. An interrupted write
  // is tried again; any other error, or a write of nothing, gives up, since the exit that follows
  // matters more than the message.
  while (!text.empty()) {
    const ssize_t written = ::write(2, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

[[noreturn]] void end_with(int error, std::string_view subject) noexcept {
  // Allocation may fail here too; the status is what matters then.
  try {
    std::string message = "exec-handoff: ";
    message += ErrorNumber::of(error).name();
    message += ": ";
    message += libuv_words(error);
    message += ", ";
    message += subject;
    message += "\n";
    write_all(message);
  } catch (...) {
    write_all("exec-handoff: the program could not be started\n");
  }
  ::_exit(error == ENOENT ? 127 : 126);
}

}  // namespace

void end_after_failed_exec(int error, const char* file) noexcept {
  try {
    // Only building the subject can throw here, as end_with() is noexcept and does not return. For
    // ENOENT and a file named foo the line ends in "no such file or directory, execve 'foo'" and
    // the status is 127.
    std::string subject = "execve '";
    subject += file;
    subject += '\'';
    end_with(error, subject);
  } catch (...) {
    end_with(error, "execve");
  }
}

void end_after_failed_step(const SystemFailure& failure,
                           const char* file) noexcept {
  try {
    std::string subject(failure.syscall);
    // The descriptor is named only when the failure carries one: a dup2 onto 1 gives "dup2 1,
    // starting 'foo'".
    if (failure.fd) {
      subject += ' ';
      subject += std::to_string(*failure.fd);
    }
    subject += ", starting '";
    subject += file;
    subject += '\'';
    end_with(failure.error, subject);
  } catch (...) {
    end_with(failure.error, failure.syscall);
  }
}

}  // namespace exec_handoff
