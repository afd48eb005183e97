#include "../../src/process/execvp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exec_handoff {
namespace {

// Only failures can be tested in-process: a success would replace the test
// runner. The JavaScript suite covers success in child processes.
TEST(Execvp, FailuresAreReportedAndTheProcessGoesOn) {
  const std::string zero("a\0b", 3);
  const struct {
    const char* label;
    Text file;
    std::vector<std::string> args;
    const char* reason;
  } rows[] = {
      {"missing program",
       "exec-handoff-no-such-program",
       {"x"},
       "execvp failed with code ENOENT: No such file or directory"},
      {"empty name",
       "",
       {},
       "execvp failed with code ENOENT: No such file or directory"},
      {"directory",
       "/",
       {"/"},
       "execvp failed with code EACCES: Permission denied"},
      {"not a directory",
       "/etc/passwd/x",
       {},
       "execvp failed with code ENOTDIR: Not a directory"},
      {"too long",
       "/" + std::string(5000, 'a'),
       {},
       "execvp failed with code ENAMETOOLONG: File name too long"},
      {"zero byte in file", zero, {"x"}, "Invalid string"},
      {"zero byte in an entry",
       "exec-handoff-no-such-program",
       {"ok", zero, zero},
       "Invalid string"},
      // The file is converted first, so its failure wins.
      {"zero byte in both", zero, {zero}, "Invalid string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TextList args;
    for (const std::string& arg : row.args) args.append(arg);
    const CallError error = execvp(row.file, std::move(args));
    EXPECT_EQ(error.status(), StatusCode::GenericFailure);
    EXPECT_EQ(error.reason(), row.reason);
    EXPECT_EQ(error.held_exception(), nullptr);
  }
}

}  // namespace
}  // namespace exec_handoff
