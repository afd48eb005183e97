/*
 * Checks which errno, or 0, the permission check gives for a path and an identity that need not be
 * the caller's. The fixture makes a fresh directory under /tmp for each test and removes it
 * afterwards; its helpers create files and directories there with exact modes. Each test builds
 * identities that relate differently to those files, then compares the result with the expected
 * errno. The last test drives the check object used in a program search, whose chosen path carries
 * over from one run to the next.
 */
#include "../../src/handover/execute_permission.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace exec_handoff {
namespace {

// HOME plays no part in the check.
Identity identity(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  return {uid, gid, std::move(groups), {}};
}

// Files of this process's own user, so that no test needs root: the
// identity asked about is made to be the owner, a member of the file's
// group, or neither.
class ExecutePermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/execute-permission-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // mkdtemp creates the directory with mode 0700. Without search permission for others, the
    // stranger identities would get EACCES for every path below it, whatever the file's own mode.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string file(const std::string& name, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_NE(fd, -1);
    ::close(fd);
    // The mode given to open is reduced by the umask, while chmod sets it exactly, so a row's 0071
    // or 0001 really reaches the file.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string directory(const std::string& name, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  const uid_t uid_ = ::getuid();
  const gid_t gid_ = ::getgid();
  // Ids no file here has.
  static constexpr uid_t stranger = 4242424;
  static constexpr gid_t other_group = 4343434;
  std::string dir_;
};

TEST_F(ExecutePermissionTest, TheModeClassIsChosenAsTheKernelChoosesIt) {
  // Under root the owner would have uid 0 and follow root's rule instead of the owner's, so a
  // placeholder is built here and the loop skips its rows.
  const Identity owner =
      identity(uid_ == 0 ? stranger : uid_, other_group, {other_group});
  // The file's group appears only in the supplementary list here, and as the primary group in the
  // next identity, so each way of matching is tested separately.
  const Identity member = identity(stranger, other_group, {other_group, gid_});
  const Identity primary = identity(stranger, gid_, {gid_});
  const Identity neither = identity(stranger, other_group, {other_group});
  const Identity root = identity(0, 0, {0});
  struct Row {
    const char* trace;
    mode_t mode;
    const Identity& identity;
    int expected;
  };
  // Only one class of bits counts, with no fallback to a later one. With 0071 the owner's digit is
  // 0, so the owner is refused although group and others have x; with 0701 a group member is
  // refused in the same way.
  const Row rows[] = {
      {"owner with x", 0700, owner, 0},
      {"owner without x, others with x", 0071, owner, EACCES},
      {"supplementary group with x", 0710, member, 0},
      {"primary group with x", 0710, primary, 0},
      {"group without x, others with x", 0701, member, EACCES},
      {"others with x", 0701, neither, 0},
      {"others without x", 0770, neither, EACCES},
      {"root: any x bit", 0001, root, 0},
      {"root: no x bit", 0600, root, EACCES},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.trace);
    // Rows hold references, so comparing addresses tells which identity a row uses.
    if (&row.identity == &owner && uid_ == 0) continue;  // root owns them
    const std::string path = file(std::to_string(index++), row.mode);
    EXPECT_EQ(execute_permission(AT_FDCWD, path.c_str(), row.identity),
              row.expected);
  }
}

TEST_F(ExecutePermissionTest, EveryDirectoryOnThePathMustBeSearchable) {
  const Identity neither = identity(stranger, other_group, {other_group});
  const std::string closed = directory("closed", 0700);
  const std::string open = directory("open", 0711);
  const std::string inside_closed = closed + "/program";
  const std::string inside_open = open + "/program";
  ASSERT_EQ(::close(::open(inside_closed.c_str(), O_CREAT | O_WRONLY, 0755)),
            0);
  ASSERT_EQ(::close(::open(inside_open.c_str(), O_CREAT | O_WRONLY, 0755)), 0);
  // Both programs get mode 0755 whatever the umask, so the two results can differ only through the
  // directory: 0700 gives others no search bit, 0711 does.
  ASSERT_EQ(::chmod(inside_closed.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(inside_open.c_str(), 0755), 0);
  EXPECT_EQ(execute_permission(AT_FDCWD, inside_closed.c_str(), neither),
            EACCES);
  EXPECT_EQ(execute_permission(AT_FDCWD, inside_open.c_str(), neither), 0);
  // Relative to a base: only the directories the path names count.
  const int base = ::open(closed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(base, -1);
  // The same file was refused through its absolute path; here the closed directory is the base and
  // is not named in the path, so its mode does not matter.
  EXPECT_EQ(execute_permission(base, "program", neither), 0);
  ::close(base);
}

TEST_F(ExecutePermissionTest, WhatIsNoProgramIsRefusedAsTheExecWouldRefuseIt) {
  const Identity neither = identity(stranger, other_group, {other_group});
  const std::string plain = file("plain", 0755);
  EXPECT_EQ(execute_permission(AT_FDCWD, (dir_ + "/missing").c_str(), neither),
            ENOENT);
  EXPECT_EQ(execute_permission(AT_FDCWD, (plain + "/below").c_str(), neither),
            ENOTDIR);
  // The x bits of a directory grant search, not execution, so even 0755 ends in EACCES.
  EXPECT_EQ(
      execute_permission(AT_FDCWD, directory("dir", 0755).c_str(), neither),
      EACCES);
}

TEST_F(ExecutePermissionTest, TheCheckOfASearchKeepsTheFirstCandidateAllowed) {
  const Identity neither = identity(stranger, other_group, {other_group});
  // One object serves both runs: a failed candidate returns its errno and leaves the choice empty,
  // and the first allowed one stops the search and is recorded.
  ProgramCheck check(AT_FDCWD, neither);
  EXPECT_EQ(check.run((dir_ + "/missing").c_str(), nullptr, nullptr), ENOENT);
  EXPECT_TRUE(check.chosen().empty());
  const std::string allowed = file("allowed", 0755);
  EXPECT_EQ(check.run(allowed.c_str(), nullptr, nullptr), ExecAttempt::stop);
  EXPECT_EQ(check.chosen(), allowed);
}

}  // namespace
}  // namespace exec_handoff
