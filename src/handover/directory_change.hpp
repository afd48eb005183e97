// The change of working directory of a hand-over with `cwd`. The working
// directory belongs to the whole process, and other threads resolve their
// relative paths against it, so the change is as short as the exec itself:
// the target is opened and checked before anything changes, candidates are
// looked up relative to it, and it is entered only right before each
// execve attempt and left at once when that fails.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "system_failure.hpp"

namespace exec_handoff {

class DirectoryChange {
 public:
  // Opens `directory` (O_PATH, so no read permission is needed) and checks
  // that it can be entered; a failure is reported as chdir's, the call it
  // stands for. With the descriptor table full, the path is kept instead and
  // entered by name. Then saves the way back: the working directory by
  // descriptor, else by the path getcwd gives, else none, which a shell's
  // `cd dir && exec prog` would not need either.
  static std::expected<DirectoryChange, SystemFailure> prepare(
      const char* directory);

  DirectoryChange(DirectoryChange&& other) noexcept;
  DirectoryChange& operator=(DirectoryChange&&) = delete;
  DirectoryChange(const DirectoryChange&) = delete;
  DirectoryChange& operator=(const DirectoryChange&) = delete;
  ~DirectoryChange();

  // What a relative candidate is looked up against before the directory is
  // entered (a descriptor for faccessat), or nullopt when only the target's
  // path is known and the exec itself must find out.
  std::optional<int> lookup_base() const noexcept;

  // chdir into the target; a failure leaves the directory as it was.
  std::optional<SystemFailure> enter() noexcept;

  // Back to the directory the process was in. A failure is kept, not
  // reported: the exec's own failure is what the caller must see, with this
  // one beside it (lost()).
  void leave() noexcept;

  // Why the process is not back in its own directory after the last
  // leave(), if it is not; lost_path() is that directory when it is known.
  const std::optional<SystemFailure>& lost() const noexcept { return lost_; }
  const std::string& lost_path() const noexcept { return back_path_; }

 private:
  DirectoryChange() = default;

  int target_fd_ = -1;
  const char* target_path_ = nullptr;
  int back_fd_ = -1;
  std::string back_path_;
  // Set when neither the descriptor nor the path of the way back could be
  // had: the reason leave() reports.
  std::optional<SystemFailure> no_way_back_;
  bool entered_ = false;
  std::optional<SystemFailure> lost_;
};

}  // namespace exec_handoff
