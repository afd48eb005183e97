// Whether the user a hand-over drops to may execute the program, decided
// before anything changes: once the ids have changed, a refused exec could
// not give the process back to the old user.
#pragma once

#include <string>

#include "identity.hpp"
#include "path_search.hpp"

namespace exec_handoff {

// 0, or the error the exec would give for `path` (looked up against `base`,
// a directory descriptor or AT_FDCWD): what stat gives, EACCES for a
// directory along the path that the identity may not search, or for a file
// that is not regular or whose mode withholds execution from the identity.
// The class of the mode is chosen as the kernel chooses it (owner, then
// group, then others, so an owner without x is refused even where others
// have it); root may execute a file with any x bit. ACLs, the mount's
// noexec and a security module are not read: the exec decides those, past
// the point of no return.
int execute_permission(int base, const char* path, const Identity& identity);

// The PATH search of the hand-over run as a check: each candidate is asked
// execute_permission, and the first the identity may execute ends the
// search (ExecAttempt::stop) and is kept; the others give their error, so
// that the search goes on past them as the exec's would.
class ProgramCheck final : public ExecAttempt {
 public:
  ProgramCheck(int base, const Identity& identity) noexcept
      : base_(base), identity_(identity) {}

  int run(const char* file, char* const* argv,
          char* const* envp) noexcept override;

  // The candidate chosen, with a "./" before a bare name so that it is
  // started without a second search; empty when none was.
  const std::string& chosen() const noexcept { return chosen_; }

 private:
  int base_;
  const Identity& identity_;
  std::string chosen_;
};

}  // namespace exec_handoff
