/*
 * Tests how StandardDescriptors rewires a process's descriptors and undoes it. Each test builds a
 * list whose index is the target descriptor and whose value is the source, or one of the markers
 * stdio_inherit and stdio_ignore. It then runs prepare, apply and restore in that order, comparing
 * inode numbers and flags read straight from the system before and after. The fixture first moves
 * 1 and 2 onto its own pipes, so these checks act on real descriptors of the test process.
 */
#include "../../src/handover/standard_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace exec_handoff {
namespace {

// Which open file a descriptor is on, and its flags.
struct Seen {
  dev_t dev;
  ino_t ino;
  int descriptor_flags;
  int file_flags;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// How many descriptors the process has open: the spare copies must be gone
// after a restore.
int open_descriptors() {
  // Numbers from 1024 up are not counted, so results are only meaningful as a difference between
  // two calls.
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
  return count;
}

Seen seen(int fd) {
  struct stat status{};
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(::fstat(fd, &status), 0) << fd;
  return {status.st_dev, status.st_ino, ::fcntl(fd, F_GETFD),
          ::fcntl(fd, F_GETFL)};
}

// 1 and 2 put on pipes of the test's own for each test, close-on-exec as
// Node leaves them, so that the rewiring can be watched without touching
// the runner's output; put back at the end.
class StandardDescriptorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int fd = 1; fd <= 2; ++fd) {
      // The copy goes to 10 or above, which leaves the low numbers to the tests.
      saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      ASSERT_NE(saved_[fd], -1);
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      // dup3 sets close-on-exec on the new descriptor; dup2 would clear it.
      ASSERT_EQ(::dup3(ends[1], fd, O_CLOEXEC), fd);
      ::close(ends[1]);
      // The read end stays open, so that a write to 1 or 2 during a test does not raise SIGPIPE.
      readers_[fd] = ends[0];
    }
    ASSERT_EQ(::pipe2(spare_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  void TearDown() override {
    for (int fd = 1; fd <= 2; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
      ::close(readers_[fd]);
    }
    ::close(spare_[0]);
    ::close(spare_[1]);
  }

  // Indexed by descriptor number; slot 0 stays -1.
  std::array<int, 3> saved_{-1, -1, -1};
  std::array<int, 3> readers_{-1, -1, -1};
  int spare_[2] = {-1, -1};
};

TEST_F(StandardDescriptorsTest, SwappedTargetsReadEachSourceAsItWas) {
  const Seen one = seen(1);
  const Seen two = seen(2);
  // Copying in sequence would fail here: dup2(2, 1) and then dup2(1, 2) would leave both on the
  // pipe that 2 had.
  const std::vector<std::int32_t> stdio{stdio_inherit, 2, 1};
  auto descriptors = StandardDescriptors::prepare(stdio);
  ASSERT_TRUE(descriptors.has_value());
  // Counted after prepare, so the four extra descriptors below are those apply itself opens.
  const int open_before = open_descriptors();
  ASSERT_EQ(descriptors->apply(), std::nullopt);
  EXPECT_EQ(open_descriptors(), open_before + 4) << "a spare copy of each";
  EXPECT_EQ(seen(1).ino, two.ino);
  EXPECT_EQ(seen(2).ino, one.ino);
  EXPECT_EQ(seen(1).descriptor_flags & FD_CLOEXEC, 0) << "inherited";
  EXPECT_EQ(seen(2).descriptor_flags & FD_CLOEXEC, 0) << "inherited";
  descriptors->restore();
  EXPECT_EQ(seen(1), one);
  EXPECT_EQ(seen(2), two);
  EXPECT_EQ(open_descriptors(), open_before);
}

TEST_F(StandardDescriptorsTest, ASourceIsMadeBlockingForTheProgramAndPutBack) {
  const Seen one = seen(1);
  const Seen source = seen(spare_[1]);
  // Without this the blocking check after apply could pass with nothing changed.
  ASSERT_NE(source.file_flags & O_NONBLOCK, 0);
  const std::vector<std::int32_t> stdio{stdio_inherit, spare_[1], stdio_ignore};
  auto descriptors = StandardDescriptors::prepare(stdio);
  ASSERT_TRUE(descriptors.has_value());
  ASSERT_EQ(descriptors->apply(), std::nullopt);
  EXPECT_EQ(seen(1).ino, source.ino);
  EXPECT_EQ(seen(1).file_flags & O_NONBLOCK, 0);
  struct stat null{};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  EXPECT_EQ(seen(2).ino, null.st_ino);
  descriptors->restore();
  EXPECT_EQ(seen(1), one);
  // O_NONBLOCK belongs to the open file that duplicates share, so clearing it for 1 also changes
  // spare_[1]; restore has to set it again.
  EXPECT_EQ(seen(spare_[1]), source);
}

TEST_F(StandardDescriptorsTest,
       AClosedTargetIsClosedAgainAndAClosedSourceRefused) {
  const std::vector<std::int32_t> closed_source{stdio_inherit, 999,
                                                stdio_inherit};
  const auto refused = StandardDescriptors::prepare(closed_source);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, EBADF);
  EXPECT_EQ(refused.error().fd, 999);

  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  ASSERT_NE(saved, -1);
  ::close(0);
  {
    const std::vector<std::int32_t> stdio{spare_[0], stdio_inherit,
                                          stdio_inherit};
    // With 0 closed, 0 is the lowest free number, which a plain open or dup would take.
    auto descriptors = StandardDescriptors::prepare(stdio);
    ASSERT_TRUE(descriptors.has_value());
    ASSERT_EQ(descriptors->apply(), std::nullopt);
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
    descriptors->restore();
    EXPECT_EQ(::fcntl(0, F_GETFD), -1);
    // Reads the errno of the fcntl just above, so no other system call may come between.
    EXPECT_EQ(errno, EBADF);
  }
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
}

// A target past 2 that is closed, and the lowest number free: the spare copy
// of its source must not land there, or the dup2 onto it would change
// nothing and leave it close-on-exec.
TEST_F(StandardDescriptorsTest, AClosedTargetPastTwoGetsItsSourceInheritable) {
  // Finds the lowest free number from 3 up by taking it and closing it again.
  const int target = ::fcntl(spare_[0], F_DUPFD_CLOEXEC, 3);
  ASSERT_NE(target, -1);
  ::close(target);
  // If target is 7, the list has 8 entries and only the last names a source.
  std::vector<std::int32_t> stdio(static_cast<std::size_t>(target) + 1,
                                  stdio_inherit);
  stdio[static_cast<std::size_t>(target)] = spare_[1];
  auto descriptors = StandardDescriptors::prepare(stdio);
  ASSERT_TRUE(descriptors.has_value());
  const int open_before = open_descriptors();
  ASSERT_EQ(descriptors->apply(), std::nullopt);
  EXPECT_EQ(seen(target).ino, seen(spare_[1]).ino);
  EXPECT_EQ(seen(target).descriptor_flags & FD_CLOEXEC, 0) << "inherited";
  EXPECT_NE(seen(target).file_flags & O_NONBLOCK, 0)
      << "a descriptor past 2 keeps its mode";
  descriptors->restore();
  EXPECT_EQ(::fcntl(target, F_GETFD), -1) << "closed again";
  EXPECT_EQ(open_descriptors(), open_before);
}

}  // namespace
}  // namespace exec_handoff
