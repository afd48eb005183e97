#include "../../src/handover/handover_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "../../src/handover/handover.hpp"

namespace exec_handoff {
namespace {

void on_signal(int) {}

// What the hand-over may change, read straight from the system.
struct Snapshot {
  int descriptor_flags[4];
  int file_flags[4];
  void (*pipe_handler)(int);
  void (*file_size_handler)(int);
  bool usr1_blocked;
  std::string directory;

  static Snapshot of(int kept) {
    Snapshot snapshot{};
    const int fds[4] = {0, 1, 2, kept};
    for (int i = 0; i < 4; ++i) {
      snapshot.descriptor_flags[i] = ::fcntl(fds[i], F_GETFD);
      snapshot.file_flags[i] = ::fcntl(fds[i], F_GETFL);
    }
    struct sigaction action{};
    ::sigaction(SIGPIPE, nullptr, &action);
    snapshot.pipe_handler = action.sa_handler;
    ::sigaction(SIGXFSZ, nullptr, &action);
    snapshot.file_size_handler = action.sa_handler;
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    snapshot.usr1_blocked = sigismember(&mask, SIGUSR1) == 1;
    char directory[PATH_MAX];
    snapshot.directory = ::getcwd(directory, sizeof directory);
    return snapshot;
  }

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// A process state unlike the one the hand-over makes in every respect:
// a non-blocking close-on-exec pipe end as the kept descriptor, a handler on
// SIGPIPE, SIGXFSZ ignored, SIGUSR1 blocked on this thread. Undone at the
// end, so that the other tests of the run see the state they began with.
class HandoverStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    // Above the standard numbers, which a runner may have left closed.
    for (int& end : pipe_) {
      const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 10);
      ASSERT_NE(moved, -1);
      ::close(end);
      end = moved;
    }
    struct sigaction handler{};
    handler.sa_handler = on_signal;
    ::sigaction(SIGPIPE, &handler, &saved_pipe_);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_file_size_);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, &saved_mask_);
    before_ = Snapshot::of(pipe_[0]);
  }

  void TearDown() override {
    ::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGXFSZ, &saved_file_size_, nullptr);
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  int pipe_[2] = {-1, -1};
  struct sigaction saved_pipe_{};
  struct sigaction saved_file_size_{};
  sigset_t saved_mask_{};
  Snapshot before_{};
};

TEST_F(HandoverStateTest, ApplyMakesTheShellsStateAndRestorePutsItBack) {
  // The kept descriptor twice, and a standard one among the kept: each is
  // saved once, so the restore cannot write back a value it changed itself.
  const std::int32_t keep[] = {pipe_[0], pipe_[0], 1};
  auto state = HandoverState::save(keep, true);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->apply("/").has_value());

  const Snapshot applied = Snapshot::of(pipe_[0]);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // A standard descriptor the runner left closed stays closed.
    if (applied.descriptor_flags[i] == -1) continue;
    EXPECT_EQ(applied.descriptor_flags[i] & FD_CLOEXEC, 0);
    if (i < 3) {
      EXPECT_EQ(applied.file_flags[i] & O_NONBLOCK, 0);
    }
  }
  // The kept pipe end keeps its own open-file flags.
  EXPECT_NE(applied.file_flags[3] & O_NONBLOCK, 0);
  EXPECT_EQ(applied.pipe_handler, SIG_DFL);
  EXPECT_EQ(applied.file_size_handler, SIG_DFL);
  EXPECT_FALSE(applied.usr1_blocked);
  EXPECT_EQ(applied.directory, "/");

  state->restore();
  EXPECT_EQ(Snapshot::of(pipe_[0]), before_);
}

TEST_F(HandoverStateTest, AFailedChangeOfDirectoryUndoesTheStepsBefore) {
  const std::int32_t keep[] = {pipe_[0]};
  auto state = HandoverState::save(keep, true);
  ASSERT_TRUE(state.has_value());
  const auto applied = state->apply("/exec-handoff-no-such-directory");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().error, ENOENT);
  EXPECT_EQ(applied.error().syscall, "chdir");
  EXPECT_EQ(Snapshot::of(pipe_[0]), before_);
}

TEST_F(HandoverStateTest, AKeptDescriptorThatIsNotOpenFailsBeforeAnyChange) {
  const std::int32_t keep[] = {pipe_[0], 999'999};
  auto state = HandoverState::save(keep, false);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().error, EBADF);
  EXPECT_EQ(state.error().syscall, "fcntl");
  EXPECT_EQ(state.error().fd, 999'999);
  EXPECT_EQ(Snapshot::of(pipe_[0]), before_);
}

TEST_F(HandoverStateTest, AFailedStartLeavesNoTrace) {
  HandoverRequest request{CString("exec-handoff-no-such-program"),
                          {},
                          {},
                          CString("/"),
                          {pipe_[0]}};
  request.args.emplace_back("x");
  request.environment.emplace_back("PATH=/nonexistent");
  const SystemFailure failure = handover(request);
  EXPECT_EQ(failure.error, ENOENT);
  EXPECT_EQ(failure.syscall, "execve");
  EXPECT_EQ(Snapshot::of(pipe_[0]), before_);
}

}  // namespace
}  // namespace exec_handoff
