#include "handover.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "directory_change.hpp"
#include "handover_state.hpp"
#include "path_search.hpp"

namespace exec_handoff {

namespace {

// The C library takes char* const[]; it does not write through the pointers.
std::vector<char*> pointer_vector(const std::vector<CString>& strings) {
  std::vector<char*> vector;
  vector.reserve(strings.size() + 1);
  for (const CString& string : strings) {
    vector.push_back(const_cast<char*>(string.c_str()));
  }
  vector.push_back(nullptr);
  return vector;
}

// The value of the first PATH entry, as getenv would find it; null when
// there is none.
const char* search_path(const std::vector<char*>& environment) {
  constexpr std::string_view prefix = "PATH=";
  for (const char* entry : environment) {
    if (entry != nullptr &&
        std::strncmp(entry, prefix.data(), prefix.size()) == 0) {
      return entry + prefix.size();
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
  int stop_with(SystemFailure failure) noexcept {
    stopped_by_ = failure;
    return stop;
  }

  HandoverState& state_;
  DirectoryChange* directory_;
  std::optional<SystemFailure> stopped_by_;
};

}  // namespace

HandoverFailure handover(const HandoverRequest& request) {
  ExecVectors vectors{pointer_vector(request.args),
                      pointer_vector(request.environment)};
  const char* path = search_path(vectors.envp);

  const std::scoped_lock serialised(handover_lock());
  std::optional<DirectoryChange> directory;
  if (request.directory) {
    auto prepared = DirectoryChange::prepare(request.directory->c_str());
    if (!prepared) return {prepared.error()};
    directory.emplace(std::move(*prepared));
  }
  auto state = HandoverState::save(request.keep_fds);
  if (!state) return {state.error()};
  if (auto applied = state->apply(); !applied) return {applied.error()};

  Attempt attempt(*state, directory ? &*directory : nullptr);
  const int error =
      exec_searching_path(request.file.c_str(), vectors, path, attempt);
  state->restore();
  HandoverFailure failure{attempt.stopped_by().value_or(
      SystemFailure{error, "execve"})};
  if (directory && directory->lost()) {
    failure.directory_not_restored = directory->lost();
    failure.lost_directory = directory->lost_path();
  }
  return failure;
}

}  // namespace exec_handoff
