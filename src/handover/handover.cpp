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
#include <utility>

#include "capability_change.hpp"
#include "credentials.hpp"
#include "directory_change.hpp"
#include "execute_permission.hpp"
#include "file_mode_mask.hpp"
#include "handover_state.hpp"
#include "no_new_privileges.hpp"
#include "path_search.hpp"
#include "point_of_no_return.hpp"
#include "resource_limits.hpp"
#include "standard_descriptors.hpp"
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

// `environment` with HOME set to `home`, in the place of the first HOME
// entry or last, as setenv puts it; every other HOME entry left out.
// `entry` and `vector` hold what the result points into.
char* const* with_home(char* const* environment, const std::string& home,
                       std::string& entry, std::vector<char*>& vector) {
  entry = "HOME=" + home;
  bool placed = false;
  for (char* const* at = environment; *at != nullptr; ++at) {
    if (name_of(*at) != "HOME") {
      vector.push_back(*at);
    } else if (!std::exchange(placed, true)) {
      vector.push_back(entry.data());
    }
  }
  if (!placed) vector.push_back(entry.data());
  vector.push_back(nullptr);
  return vector.data();
}

// A file that holds a zero byte before its first line ends is a program
// for another machine or of another format, not a script: the shell would
// only read garbage (bash's rule for "cannot execute binary file").
bool binary_file(const char* file) noexcept {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  char sample[80];
  const ssize_t count = ::read(fd, sample, sizeof sample);
  ::close(fd);
  for (ssize_t at = 0; at < count; ++at) {
    if (sample[at] == '\n') return false;
    if (sample[at] == '\0') return true;
  }
  return false;
}

HandoverFailure failure_of(const IdentityFailure& failure) {
  if (const auto* unknown = std::get_if<UnknownName>(&failure)) {
    return {SystemFailure{0, {}}, *unknown};
  }
  return {std::get<SystemFailure>(failure)};
}

std::mutex& handover_lock() {
  static std::mutex lock;
  return lock;
}

// One candidate: looked up first (relative to the target directory when
// there is one), so that a name that is not there changes nothing; then the
// directory entered and the standard and kept descriptors made inheritable
// and blocking, the last steps, the execve, and on its failure all of that
// undone at once. The last steps come in this order: the stdio rewiring,
// the umask, the no_new_privs bit, the inheritable set narrowed (each of
// which a failure of a later one puts back, but for the bit), then those
// with no way back: the resource limits when a hard limit is lowered, the
// bounding set shrunk, the ids changed, the capabilities made the
// program's. Past the first of those the attempt only execs, and a step
// that fails ends the process as a failed exec would.
class Attempt final : public ExecAttempt {
 public:
  struct Final {
    StandardDescriptors& stdio;
    FileModeMask& umask;
    ResourceLimits& limits;
    CapabilityChange* capabilities;
    CredentialChange* credentials;
    bool no_new_privileges;
  };

  Attempt(HandoverState& state, DirectoryChange* directory,
          const Final& final) noexcept
      : state_(state), directory_(directory), final_(final) {}

  int run(const char* file, char* const* argv,
          char* const* envp) noexcept override {
    if (past_point_of_no_return_) {
      ::execve(file, argv, envp);
      return errno;
    }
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
    if (auto failed = last_steps()) {
      // Past the point of no return nothing is put back: the process ends.
      if (!past_point_of_no_return_) undo();
      return stop_with(*failed);
    }
    ::execve(file, argv, envp);
    const int error = errno;
    if (past_point_of_no_return_) return error;
    undo();
    return error;
  }

  bool runs_as_script(const char* file) noexcept override {
    return !past_point_of_no_return_ || !binary_file(file);
  }

  bool past_point_of_no_return() const noexcept {
    return past_point_of_no_return_;
  }

  const std::optional<SystemFailure>& stopped_by() const noexcept {
    return stopped_by_;
  }

 private:
  std::optional<SystemFailure> last_steps() noexcept {
    if (auto failed = final_.stdio.apply()) return failed;
    final_.umask.apply();
    if (final_.no_new_privileges) {
      if (auto failed = set_no_new_privileges()) return failed;
    }
    if (final_.capabilities != nullptr) {
      if (auto failed = final_.capabilities->confine()) return failed;
    }
    auto limited = final_.limits.apply();
    if (final_.limits.lowered_hard_limit()) past_point_of_no_return_ = true;
    if (limited) return limited;
    if (final_.capabilities != nullptr) {
      auto dropped = final_.capabilities->drop_bounding_set();
      if (final_.capabilities->shrank()) past_point_of_no_return_ = true;
      if (dropped) return dropped;
    }
    if (final_.credentials != nullptr) {
      if (auto failed = final_.credentials->apply()) return failed;
      past_point_of_no_return_ = true;
    }
    if (final_.capabilities != nullptr) {
      if (auto failed = final_.capabilities->keep_through_exec()) {
        return failed;
      }
    }
    return std::nullopt;
  }

  // Everything the attempt changed, in reverse order.
  void undo() noexcept {
    final_.limits.restore();
    if (final_.capabilities != nullptr) final_.capabilities->restore();
    final_.umask.restore();
    final_.stdio.restore();
    state_.close_descriptors();
    if (directory_ != nullptr) directory_->leave();
  }

  int stop_with(const SystemFailure& failure) noexcept {
    stopped_by_ = failure;
    return stop;
  }

  HandoverState& state_;
  DirectoryChange* directory_;
  Final final_;
  bool past_point_of_no_return_ = false;
  std::optional<SystemFailure> stopped_by_;
};

}  // namespace

HandoverFailure handover(const HandoverRequest& request) {
  // Before the lock: ordering a worker's copy may read a file, which would
  // hold up the other threads' hand-overs.
  std::vector<char*> ordered;
  char* const* environment = environment_block(request, ordered);
  // The user database may be a network service (NSS): looked up before the
  // lock too.
  std::optional<Identity> identity;
  // What `environment` points into once HOME is set: they live as long as
  // the call, past the block that fills them.
  // cppcheck-suppress variableScope
  std::string home_entry;
  // cppcheck-suppress variableScope
  std::vector<char*> home_set;
  if (request.user) {
    auto found = look_up_identity(request.user->c_str());
    if (!found) return failure_of(found.error());
    identity.emplace(std::move(*found));
    if (!request.home_given) {
      environment =
          with_home(environment, identity->home, home_entry, home_set);
    }
  }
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
  const char* file = request.file.c_str();
  std::optional<CredentialChange> credentials;
  std::optional<ProgramCheck> check;
  if (identity) {
    auto permitted = CredentialChange::prepare(*identity);
    if (!permitted) return {permitted.error()};
    credentials.emplace(std::move(*permitted));
    const std::optional<int> base =
        directory ? directory->lookup_base() : std::optional<int>(AT_FDCWD);
    // The directory is known by its path alone when the descriptor table
    // is full: nothing could be checked against it.
    if (!base) return {SystemFailure{EMFILE, "open"}};
    check.emplace(*base, *identity);
    const int refused = exec_searching_path(file, vectors, path, *check);
    if (check->chosen().empty()) return {SystemFailure{refused, "execve"}};
    file = check->chosen().c_str();
  }
  auto limits = ResourceLimits::prepare(request.rlimits);
  if (!limits) return {limits.error()};
  std::optional<CapabilityChange> capabilities;
  if (request.capabilities) {
    auto permitted = CapabilityChange::prepare(*request.capabilities,
                                               credentials.has_value());
    if (!permitted) return {permitted.error()};
    capabilities.emplace(*permitted);
  }
  FileModeMask umask(request.umask);
  auto stdio = StandardDescriptors::prepare(request.stdio);
  if (!stdio) return {stdio.error()};
  std::vector<bool> replaced(request.stdio.size());
  for (std::size_t fd = 0; fd < replaced.size(); ++fd) {
    replaced[fd] = stdio->rewires(static_cast<int>(fd));
  }
  // Bytes given back to a descriptor 0 the program does not get would only
  // move the offset of a file nobody reads next.
  std::vector<std::int32_t> kept(request.keep_fds);
  kept.insert(kept.end(), stdio->kept_in_place().begin(),
              stdio->kept_in_place().end());
  auto state = HandoverState::save(
      kept, stdio->rewires(0) ? 0 : request.give_back, replaced);
  if (!state) return {state.error()};
  TerminalModes terminal = TerminalModes::save();
  if (auto applied = state->apply(); !applied) return {applied.error()};
  terminal.reset(request.reset_terminal);

  Attempt attempt(
      *state, directory ? &*directory : nullptr,
      {*stdio, umask, *limits, capabilities ? &*capabilities : nullptr,
       credentials ? &*credentials : nullptr, request.no_new_privileges});
  const int error = exec_searching_path(file, vectors, path, attempt);
  if (attempt.past_point_of_no_return()) {
    if (const auto& stopped = attempt.stopped_by(); stopped.has_value()) {
      end_after_failed_step(stopped.value(), request.file.c_str());
    }
    end_after_failed_exec(error, request.file.c_str());
  }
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
