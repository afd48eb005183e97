#include "handover.hpp"

#include <cstring>
#include <string_view>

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
const char* search_path(const std::vector<CString>& environment) {
  constexpr std::string_view prefix = "PATH=";
  for (const CString& entry : environment) {
    if (std::strncmp(entry.c_str(), prefix.data(), prefix.size()) == 0) {
      return entry.c_str() + prefix.size();
    }
  }
  return nullptr;
}

}  // namespace

SystemFailure handover(const HandoverRequest& request) {
  const ExecVectors vectors{pointer_vector(request.args),
                            pointer_vector(request.environment)};
  const char* path = search_path(request.environment);
  const char* directory =
      request.directory ? request.directory->c_str() : nullptr;

  auto state = HandoverState::save(request.keep_fds, directory != nullptr);
  if (!state) return state.error();
  if (auto applied = state->apply(directory); !applied) return applied.error();

  // After chdir: a relative name, and a relative PATH entry, are found from
  // the new working directory, as they would be under a shell's cd && exec.
  const int error = exec_searching_path(request.file.c_str(), vectors, path);
  state->restore();
  return SystemFailure{error, "execve"};
}

}  // namespace exec_handoff
