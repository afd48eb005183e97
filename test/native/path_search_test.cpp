/*
 * Checks which paths exec_searching_path tries, in what order, with which arguments, and which
 * error it returns. Most tests pass recording_execve in place of the real call. It finds its
 * planned answers and stores its observations through the global recorder, so each test sets that
 * pointer just before the call and clears it afterwards. The last test leaves the function out and
 * lets the real execve fail.
 */
#include "../../src/handover/path_search.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace exec_handoff {
namespace {

// A stand-in for execve: records each path tried with the vector it was
// given and answers with the error the row planned for it (ENOENT for any
// path the row does not name). Nothing is started.
struct Recorder {
  std::map<std::string, int> answers;
  std::vector<std::string> tried;
  std::vector<std::vector<std::string>> vectors;
};
// A global, because recording_execve's parameters leave no room for a context. It must point to a
// live Recorder during a search, as it is used without a null check.
Recorder* recorder = nullptr;

// The error is the return value itself, not -1 with errno set as the system's execve does.
int recording_execve(const char* file, char* const* argv, char* const*) {
  recorder->tried.emplace_back(file);
  // The strings are copied, so the record stays valid after the caller's argument vector is gone.
  std::vector<std::string> vector;
  for (char* const* arg = argv; *arg != nullptr; ++arg)
    vector.emplace_back(*arg);
  recorder->vectors.push_back(std::move(vector));
  const auto answer = recorder->answers.find(file);
  return answer == recorder->answers.end() ? ENOENT : answer->second;
}

// An environment block with no entries.
char* no_environment[] = {nullptr};

// Builds the null-terminated array that execve expects. The pointers borrow from strings, which
// must outlive the result and stay unmodified. An empty list gives just the null.
std::vector<char*> closed(std::vector<std::string>& strings) {
  std::vector<char*> vector;
  for (std::string& string : strings) vector.push_back(string.data());
  vector.push_back(nullptr);
  return vector;
}

TEST(PathSearch, FollowsTheCLibraryRules) {
  // One byte over the limit: with NAME_MAX at 255 the name has 256.
  const std::string long_name(NAME_MAX + 1, 'n');
  const std::string long_entry(PATH_MAX, 'd');
  // In the row for ENOEXEC, /a/prog leads to /bin/sh, whose EACCES is remembered while the search
  // goes on. /b/prog then gives ENOENT, yet the result is EACCES. In the row for empty entries,
  // ":/a:" splits into "", "/a" and "", so plain "prog" is tried twice.
  const struct {
    const char* label;
    std::string file;
    std::optional<std::string> path;  // none: PATH unset
    std::map<std::string, int> answers;
    std::vector<std::string> tried;
    int result;
  } rows[] = {
      {"each entry in turn",
       "prog",
       "/a:/b",
       {},
       {"/a/prog", "/b/prog"},
       ENOENT},
      {"the default path when PATH is unset",
       "prog",
       std::nullopt,
       {},
       {"/bin/prog", "/usr/bin/prog"},
       ENOENT},
      {"an empty entry is the working directory",
       "prog",
       ":/a:",
       {},
       {"prog", "/a/prog", "prog"},
       ENOENT},
      {"an empty PATH is one empty entry", "prog", "", {}, {"prog"}, ENOENT},
      {"a name with a slash is not searched",
       "./prog",
       "/a",
       {},
       {"./prog"},
       ENOENT},
      {"an empty name is not tried", "", "/a", {}, {}, ENOENT},
      {"a name longer than NAME_MAX is not tried",
       long_name,
       "/a",
       {},
       {},
       ENAMETOOLONG},
      {"an entry no path fits in is passed over",
       "prog",
       "/a:" + long_entry + ":/b",
       {},
       {"/a/prog", "/b/prog"},
       ENOENT},
      {"EACCES is remembered and reported at the end",
       "prog",
       "/a:/b:/c",
       {{"/a/prog", EACCES}},
       {"/a/prog", "/b/prog", "/c/prog"},
       EACCES},
      {"ENOTDIR, ESTALE, ENODEV and ETIMEDOUT go on; the last one is reported",
       "prog",
       "/a:/b:/c:/d",
       {{"/a/prog", ENOTDIR},
        {"/b/prog", ESTALE},
        {"/c/prog", ENODEV},
        {"/d/prog", ETIMEDOUT}},
       {"/a/prog", "/b/prog", "/c/prog", "/d/prog"},
       ETIMEDOUT},
      {"any other error ends the search",
       "prog",
       "/a:/b:/c",
       {{"/b/prog", ELOOP}},
       {"/a/prog", "/b/prog"},
       ELOOP},
      {"EACCES does not outlast an error that ends the search",
       "prog",
       "/a:/b:/c",
       {{"/a/prog", EACCES}, {"/b/prog", E2BIG}},
       {"/a/prog", "/b/prog"},
       E2BIG},
      {"a file of no known format goes to /bin/sh, whose error counts",
       "prog",
       "/a:/b",
       {{"/a/prog", ENOEXEC}, {"/bin/sh", EACCES}},
       {"/a/prog", "/bin/sh", "/b/prog"},
       EACCES},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Recorder record{row.answers, {}, {}};
    recorder = &record;
    std::vector<std::string> args = {"argv0"};
    // A null path means PATH is unset and selects the default directories, while an empty string
    // means the working directory; the two must not be merged.
    const int result = exec_searching_path(
        row.file.c_str(), {closed(args), no_environment},
        row.path ? row.path->c_str() : nullptr, recording_execve);
    recorder = nullptr;
    EXPECT_EQ(record.tried, row.tried);
    EXPECT_EQ(result, row.result);
  }
}

TEST(PathSearch, AScriptGetsTheShellThenItsPathThenTheArgumentsAfterTheFirst) {
  // The shell's vector drops argv[0] and puts /bin/sh and the script's path in front: {"name",
  // "-x", "y"} grows from three entries to four. With no arguments there is nothing to drop, and
  // the result still has two entries.
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> shell_vector;
  } rows[] = {
      {"no arguments at all", {}, {"/bin/sh", "./script"}},
      {"argv[0] alone", {"name"}, {"/bin/sh", "./script"}},
      {"argv[0] replaced by the path",
       {"name", "-x", "y"},
       {"/bin/sh", "./script", "-x", "y"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // /bin/sh has no planned answer and so gets ENOENT, which lets the call return after both
    // attempts are recorded.
    Recorder record{{{"./script", ENOEXEC}}, {}, {}};
    recorder = &record;
    std::vector<std::string> args = row.args;
    exec_searching_path("./script", {closed(args), no_environment}, nullptr,
                        recording_execve);
    recorder = nullptr;
    // The first vector is the attempt on the script itself, the second the one on the shell.
    ASSERT_EQ(record.vectors.size(), 2u);
    EXPECT_EQ(record.vectors[0], row.args);
    EXPECT_EQ(record.vectors[1], row.shell_vector);
  }
}

// The C library puts the shell's vector on the calling thread's stack; with
// this many arguments that is 1.6 MB, more than a worker given a 1 MiB stack
// has.
TEST(PathSearch, AScriptWithManyArgumentsGetsThemAll) {
  std::vector<std::string> args(200'000, "a");
  Recorder record{{{"./script", ENOEXEC}}, {}, {}};
  recorder = &record;
  exec_searching_path("./script", {closed(args), no_environment}, nullptr,
                      recording_execve);
  recorder = nullptr;
  ASSERT_EQ(record.vectors.size(), 2u);
  // 200,000 arguments lose argv[0] and gain two entries, which makes 200,001.
  EXPECT_EQ(record.vectors[1].size(), args.size() + 1);
  EXPECT_EQ(record.vectors[1].back(), "a");
}

// The real execve, on paths that cannot start anything.
TEST(PathSearch, TheSystemsErrorsComeBack) {
  std::vector<std::string> args = {"x"};
  // The first entry gives ENOENT. The second is a regular file used as a directory, so it gives
  // ENOTDIR, and the later error is reported.
  EXPECT_EQ(exec_searching_path("exec-handoff-no-such-program",
                                {closed(args), no_environment},
                                "/nonexistent:/etc/passwd"),
            ENOTDIR);
  // /etc/passwd exists but has no execute permission, so this EACCES comes from the file found in
  // the second entry.
  EXPECT_EQ(exec_searching_path("passwd", {closed(args), no_environment},
                                "/nonexistent:/etc"),
            EACCES);
  // The name contains a slash, so it is tried as it stands, and executing a directory gives
  // EACCES.
  EXPECT_EQ(exec_searching_path("/", {closed(args), no_environment}, nullptr),
            EACCES);
}

}  // namespace
}  // namespace exec_handoff
