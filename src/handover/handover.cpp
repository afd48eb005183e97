#include "handover.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "directory_change.hpp"
#include "handover_state.hpp"
#include "path_search.hpp"
#include "terminal_modes.hpp"

extern char** environ;

namespace exec_handoff {

namespace {

std::string_view name_of(const char* entry) {
  const std::string_view text(entry);
  return text.substr(0, text.find('='));
}

// The names of the process's block in its order. On the main thread no
// script runs while the call does, and the block is read as it stands. On
// a worker's thread (a hand-over the main thread does not take part in)
// the main thread's scripts run on, and a write to process.env there may
// move or free the block while it is read; the order is then that of the
// block the process started with, which the kernel keeps and nothing
// changes (/proc/self/environ), names set since coming after.
std::vector<std::string_view> process_names(std::string& started) {
  std::vector<std::string_view> names;
  if (::syscall(SYS_gettid) == ::getpid()) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      names.push_back(name_of(*entry));
    }
    return names;
  }
  const int fd = ::open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
  if (fd == -1) return names;
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count <= 0) break;
    started.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(fd);
  for (std::size_t at = 0; at < started.size();) {
    const std::size_t end = std::min(started.find('\0', at), started.size());
    const std::string_view entry(started.data() + at, end - at);
    names.push_back(entry.substr(0, entry.find('=')));
    at = end + 1;
  }
  return names;
}

// `given` in the order of the process's block, by name; a name the block
// holds twice takes the first place.
std::vector<char*> ordered_as_process(const CStringVector& given) {
  const std::span<char* const> entries = given.strings();
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    place.try_emplace(name_of(entries[index]), index);
  }
  std::vector<bool> placed(entries.size(), false);
  std::vector<char*> vector;
  vector.reserve(entries.size() + 1);
  std::string started;
  for (const std::string_view name : process_names(started)) {
    const auto found = place.find(name);
    if (found == place.end() || placed[found->second]) continue;
    placed[found->second] = true;
    vector.push_back(entries[found->second]);
  }
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (!placed[index]) vector.push_back(entries[index]);
  }
  vector.push_back(nullptr);
  return vector;
}

// The process's own block is passed as it stands, without Node's lock,
// which no library can take: on the main thread no script runs meanwhile;
// a worker sharing the environment (SHARE_ENV) that writes to it at this
// moment may leave its change out.
// `ordered` holds the reordered pointers of a worker's copy.
char* const* environment_block(const HandoverRequest& request,
                               std::vector<char*>& ordered) {
  if (!request.environment) return environ;
  if (!request.order_as_process) return request.environment->data();
  ordered = ordered_as_process(*request.environment);
  return ordered.data();
}

// The value of the first PATH entry, as getenv would find it; null when
// there is none.
const char* search_path(char* const* environment) {
  constexpr std::string_view prefix = "PATH=";
  for (char* const* entry = environment; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.data(), prefix.size()) == 0) {
      return *entry + prefix.size();
    }
  }
  return nullptr;
}

std::mutex& handover_lock() {
  static std::mutex lock;
  return lock;
}

// One candidate: looked up first (relative to the target directory when
// there is one), so that a name that is not there changes nothing; then the
// directory entered and the standard and kept descriptors made inheritable
// and blocking, the execve, and on its failure all of that undone at once.
class Attempt final : public ExecAttempt {
 public:
  Attempt(HandoverState& state, DirectoryChange* directory) noexcept
      : state_(state), directory_(directory) {}

  int run(const char* file, char* const* argv,
          char* const* envp) noexcept override {
    const int base = directory_ == nullptr
                         ? AT_FDCWD
                         : directory_->lookup_base().value_or(-1);
    // A target known only by its path: the exec after chdir finds out.
    if (base != -1 && ::faccessat(base, file, F_OK, 0) != 0) return errno;
    if (directory_ != nullptr) {
      if (auto failed = directory_->enter()) return stop_with(*failed);
    }
    if (auto failed = state_.open_descriptors()) {
      if (directory_ != nullptr) directory_->leave();
      return stop_with(*failed);
    }
    ::execve(file, argv, envp);
    const int error = errno;
    state_.close_descriptors();
    if (directory_ != nullptr) directory_->leave();
    return error;
  }

  const std::optional<SystemFailure>& stopped_by() const noexcept {
    return stopped_by_;
  }

 private:
  int stop_with(const SystemFailure& failure) noexcept {
    stopped_by_ = failure;
    return stop;
  }

  HandoverState& state_;
  DirectoryChange* directory_;
  std::optional<SystemFailure> stopped_by_;
};

}  // namespace

HandoverFailure handover(const HandoverRequest& request) {
  // Before the lock: ordering a worker's copy may read a file, which would
  // hold up the other threads' hand-overs.
  std::vector<char*> ordered;
  char* const* const environment = environment_block(request, ordered);
  const std::scoped_lock serialised(handover_lock());
  const ExecVectors vectors{{request.args.data(), request.args.size() + 1},
                            environment};
  const char* path = search_path(vectors.envp);

  std::optional<DirectoryChange> directory;
  if (request.directory) {
    auto prepared = DirectoryChange::prepare(request.directory->c_str());
    if (!prepared) return {prepared.error()};
    directory.emplace(std::move(*prepared));
  }
  auto state = HandoverState::save(request.keep_fds, request.give_back);
  if (!state) return {state.error()};
  TerminalModes terminal = TerminalModes::save();
  if (auto applied = state->apply(); !applied) return {applied.error()};
  terminal.reset(request.reset_terminal);

  Attempt attempt(*state, directory ? &*directory : nullptr);
  const int error =
      exec_searching_path(request.file.c_str(), vectors, path, attempt);
  terminal.restore();
  state->restore();
  HandoverFailure failure{
      attempt.stopped_by().value_or(SystemFailure{error, "execve"})};
  if (directory && directory->lost()) {
    failure.directory_not_restored = directory->lost();
    failure.lost_directory = directory->lost_path();
  }
  return failure;
}

}  // namespace exec_handoff
