/*
 * Runs the fcntl wrapper against real pipes, files and memfds. Each command is an alternative of
 * the FdCommand variant, and those that need an argument carry it themselves. In this namespace
 * the plain name fcntl is the wrapper and ::fcntl is the system's function, which the tests use to
 * confirm what the wrapper did. do_not_close_on_exit is checked the same way.
 */
#include "../../src/process/fcntl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../../src/process/do_not_close_on_exit.hpp"

namespace exec_handoff {
namespace {

// Both ends start with close-on-exec set, which the flag tests rely on: without it, a cleared flag
// would prove nothing.
class Pipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

TEST(FdCommand, VariantsAreInDeclaredOrderWithLinuxValues) {
  // Entry i belongs to commands[i] below. The numbers do not ascend: index 7 is SetLkw with 7, and
  // index 8 is GetLk with 5.
  const int values[] = {0, 1030, 1,  2,  3,    4,    6,    7,
                        5, 37,   38, 36, 1033, 1034, 1032, 1031};
  // Adding an alternative stops the build here until both arrays cover it.
  static_assert(std::variant_size_v<FdCommand> == 16);
  const FdCommand commands[] = {
      fd_command::DupFd{},     fd_command::DupFdCloexec{},
      fd_command::GetFd{},     fd_command::SetFd{},
      fd_command::GetFl{},     fd_command::SetFl{},
      fd_command::SetLk{},     fd_command::SetLkw{},
      fd_command::GetLk{},     fd_command::OfdSetLk{},
      fd_command::OfdSetLkw{}, fd_command::OfdGetLk{},
      fd_command::AddSeals{},  fd_command::GetSeals{},
      fd_command::GetPipeSz{}, fd_command::SetPipeSz{}};
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(commands[i].index(), i);
    EXPECT_EQ(std::visit([](const auto& c) { return c.value; }, commands[i]),
              values[i]);
  }
}

TEST_F(Pipe, GetFdAndSetFdReadAndWriteTheFlags) {
  EXPECT_EQ(fcntl(fds_[0], fd_command::GetFd{}).value(), FD_CLOEXEC);
  EXPECT_EQ(fcntl(fds_[0], fd_command::SetFd{0}).value(), 0);
  EXPECT_EQ(::fcntl(fds_[0], F_GETFD), 0);
}

TEST_F(Pipe, DupFdGivesTheLowestFreeNumberAtOrAboveTheArgument) {
  const auto duplicate = fcntl(fds_[0], fd_command::DupFd{10});
  ASSERT_TRUE(duplicate.has_value());
  // At least 10, not exactly 10, because the test runner may already hold that number.
  EXPECT_GE(*duplicate, 10);
  // The duplicate starts without close-on-exec although its source has it; only the DupFdCloexec
  // form sets the flag.
  EXPECT_EQ(::fcntl(*duplicate, F_GETFD), 0);
  const auto cloexec = fcntl(fds_[0], fd_command::DupFdCloexec{20});
  ASSERT_TRUE(cloexec.has_value());
  EXPECT_GE(*cloexec, 20);
  EXPECT_EQ(::fcntl(*cloexec, F_GETFD), FD_CLOEXEC);
  ::close(*duplicate);
  ::close(*cloexec);
}

TEST_F(Pipe, StatusFlagsAndPipeCapacity) {
  ASSERT_TRUE(fcntl(fds_[0], fd_command::SetFl{O_NONBLOCK}).has_value());
  // Masked, because the result also holds the access mode and other status flags.
  EXPECT_TRUE(fcntl(fds_[0], fd_command::GetFl{}).value() & O_NONBLOCK);
  const auto capacity = fcntl(fds_[1], fd_command::SetPipeSz{1 << 16});
  ASSERT_TRUE(capacity.has_value());
  // The kernel may round the requested size up and returns the real capacity, so the later query
  // is compared with that value.
  EXPECT_GE(*capacity, 1 << 16);
  EXPECT_EQ(fcntl(fds_[1], fd_command::GetPipeSz{}).value(), *capacity);
}

TEST(Fcntl, LockRecordsArePassedByAddress) {
  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/exec-handoff-lock-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The zeroed l_start and l_len make the lock cover the whole file.
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_TRUE(fcntl(fd, fd_command::SetLk{&lock}).has_value());
  // Locking a range this process already holds does not wait, so the blocking form returns at
  // once.
  EXPECT_TRUE(fcntl(fd, fd_command::SetLkw{&lock}).has_value());
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  // Our own process lock does not conflict with itself.
  EXPECT_TRUE(fcntl(fd, fd_command::GetLk{&query}).has_value());
  EXPECT_EQ(query.l_type, F_UNLCK);
  // Open-file-description locks conflict with process locks, even our own.
  lock.l_type = F_UNLCK;
  EXPECT_TRUE(fcntl(fd, fd_command::SetLk{&lock}).has_value());
  struct flock ofd{};
  ofd.l_type = F_RDLCK;
  ofd.l_whence = SEEK_SET;
  EXPECT_TRUE(fcntl(fd, fd_command::OfdGetLk{&ofd}).has_value());
  EXPECT_EQ(ofd.l_type, F_UNLCK);
  // The query overwrote l_type with F_UNLCK, so the record has to be filled again before it can
  // request a lock.
  ofd = {};
  ofd.l_type = F_RDLCK;
  ofd.l_whence = SEEK_SET;
  EXPECT_TRUE(fcntl(fd, fd_command::OfdSetLk{&ofd}).has_value());
  EXPECT_TRUE(fcntl(fd, fd_command::OfdSetLkw{&ofd}).has_value());
  ::close(fd);
}

TEST(Fcntl, SealsOnAMemfd) {
  // Without MFD_ALLOW_SEALING the memfd refuses further seals.
  const int fd = ::memfd_create("exec-handoff-seals", MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, fd_command::AddSeals{F_SEAL_GROW}).has_value());
  EXPECT_TRUE(fcntl(fd, fd_command::GetSeals{}).value() & F_SEAL_GROW);
  ::close(fd);
}

TEST(Fcntl, FailureCarriesTheErrorNumberText) {
  // The last row needs descriptor 0 open: on a closed one the kernel reports EBADF before it looks
  // at the argument.
  const struct {
    std::int32_t fd;
    FdCommand command;
    const char* reason;
  } rows[] = {
      {-1, fd_command::GetFd{},
       "fcntl failed with code EBADF: Bad file number"},
      {1 << 30, fd_command::GetFd{},
       "fcntl failed with code EBADF: Bad file number"},
      {0, fd_command::DupFd{-1},
       "fcntl failed with code EINVAL: Invalid argument"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto result = fcntl(row.fd, row.command);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status(), StatusCode::GenericFailure);
    EXPECT_EQ(result.error().reason(), row.reason);
  }
}

TEST_F(Pipe, DoNotCloseOnExitClearsTheFlagAndIsRepeatable) {
  ASSERT_TRUE(do_not_close_on_exit(fds_[0]).has_value());
  EXPECT_EQ(::fcntl(fds_[0], F_GETFD), 0);
  // The second call finds the flag already clear and must still succeed.
  ASSERT_TRUE(do_not_close_on_exit(fds_[0]).has_value());
  EXPECT_EQ(::fcntl(fds_[0], F_GETFD), 0);
}

TEST(DoNotCloseOnExit, ClosedDescriptorFailsWithEbadf) {
  const auto done = do_not_close_on_exit(-1);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().reason(),
            "fcntl failed with code EBADF: Bad file number");
}

}  // namespace
}  // namespace exec_handoff
