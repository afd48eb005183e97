#include "../../src/handover/handover_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "../../src/handover/directory_change.hpp"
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

TEST_F(HandoverStateTest, EachStepMakesTheShellsStateAndRestorePutsItBack) {
  // The kept descriptor twice, and a standard one among the kept: each is
  // saved once, so the restore cannot write back a value it changed itself.
  const std::int32_t keep[] = {pipe_[0], pipe_[0], 1};
  auto state = HandoverState::save(keep);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->apply().has_value());

  // For the whole hand-over: the caught SIGPIPE left to execve, which
  // resets it; the ignored SIGXFSZ caught by a handler that does nothing,
  // so that other threads still get EFBIG; the mask emptied. The
  // descriptors are not touched yet.
  Snapshot applied = Snapshot::of(pipe_[0]);
  EXPECT_EQ(applied.pipe_handler, &on_signal);
  EXPECT_NE(applied.file_size_handler, SIG_IGN);
  EXPECT_NE(applied.file_size_handler, SIG_DFL);
  EXPECT_FALSE(applied.usr1_blocked);
  EXPECT_EQ(
      std::vector(applied.descriptor_flags, applied.descriptor_flags + 4),
      std::vector(before_.descriptor_flags, before_.descriptor_flags + 4));

  // Right before an execve.
  ASSERT_FALSE(state->open_descriptors().has_value());
  const Snapshot opened = Snapshot::of(pipe_[0]);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // A standard descriptor the runner left closed stays closed.
    if (opened.descriptor_flags[i] == -1) continue;
    EXPECT_EQ(opened.descriptor_flags[i] & FD_CLOEXEC, 0);
    if (i < 3) {
      EXPECT_EQ(opened.file_flags[i] & O_NONBLOCK, 0);
    }
  }
  // The kept pipe end keeps its own open-file flags.
  EXPECT_NE(opened.file_flags[3] & O_NONBLOCK, 0);

  state->close_descriptors();
  applied = Snapshot::of(pipe_[0]);
  EXPECT_EQ(
      std::vector(applied.descriptor_flags, applied.descriptor_flags + 4),
      std::vector(before_.descriptor_flags, before_.descriptor_flags + 4));
  EXPECT_EQ(std::vector(applied.file_flags, applied.file_flags + 4),
            std::vector(before_.file_flags, before_.file_flags + 4));

  state->restore();
  EXPECT_EQ(Snapshot::of(pipe_[0]), before_);
}

TEST_F(HandoverStateTest, AKeptDescriptorThatIsNotOpenFailsBeforeAnyChange) {
  const std::int32_t keep[] = {pipe_[0], 999'999};
  auto state = HandoverState::save(keep);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().error, EBADF);
  EXPECT_EQ(state.error().syscall, "fcntl");
  EXPECT_EQ(state.error().fd, 999'999);
  EXPECT_EQ(Snapshot::of(pipe_[0]), before_);
}

CStringVector vector_of(std::initializer_list<std::string_view> texts) {
  return std::move(*c_string_vector(TextList(texts)));
}

TEST_F(HandoverStateTest, AFailedStartLeavesNoTrace) {
  HandoverRequest request{CString("exec-handoff-no-such-program"),
                          vector_of({"x"}),
                          vector_of({"PATH=/nonexistent"}),
                          CString("/"),
                          {pipe_[0]}};
  const HandoverFailure outcome = handover(request);
  EXPECT_EQ(outcome.failure.error, ENOENT);
  EXPECT_EQ(outcome.failure.syscall, "execve");
  EXPECT_FALSE(outcome.directory_not_restored.has_value());
  EXPECT_EQ(Snapshot::of(pipe_[0]), before_);
}

TEST_F(HandoverStateTest, AMissingDirectoryFailsAsChdirBeforeAnyChange) {
  HandoverRequest request{CString("sh"),
                          vector_of({}),
                          std::nullopt,
                          CString("/exec-handoff-no-such-directory"),
                          {pipe_[0]}};
  const HandoverFailure outcome = handover(request);
  EXPECT_EQ(outcome.failure.error, ENOENT);
  EXPECT_EQ(outcome.failure.syscall, "chdir");
  EXPECT_EQ(Snapshot::of(pipe_[0]), before_);
}

std::string working_directory() {
  char directory[PATH_MAX];
  return ::getcwd(directory, sizeof directory) != nullptr ? directory : "";
}

// A scratch directory to start in, and a way back for the test itself.
class DirectoryChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(home_, -1);
    char scratch[] = "/tmp/exec-handoff-directory-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    ASSERT_EQ(::chdir(scratch_.c_str()), 0);
  }

  void TearDown() override {
    (void)::fchdir(home_);
    ::close(home_);
    (void)::rmdir(scratch_.c_str());
    release_descriptors();
  }

  // Fills the descriptor table, so that no directory can be opened.
  void exhaust_descriptors() {
    for (;;) {
      const int fd = ::open("/", O_PATH | O_CLOEXEC);
      if (fd == -1) {
        ASSERT_EQ(errno, EMFILE);
        return;
      }
      filler_.push_back(fd);
    }
  }

  void release_descriptors() {
    for (const int fd : filler_) ::close(fd);
    filler_.clear();
  }

  int home_ = -1;
  std::string scratch_;
  std::vector<int> filler_;
};

TEST_F(DirectoryChangeTest, EntersOnlyWhenAskedAndComesBack) {
  auto change = DirectoryChange::prepare("/");
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(change->lookup_base().has_value());
  EXPECT_EQ(working_directory(), scratch_);
  ASSERT_FALSE(change->enter().has_value());
  EXPECT_EQ(working_directory(), "/");
  change->leave();
  EXPECT_EQ(working_directory(), scratch_);
  EXPECT_FALSE(change->lost().has_value());
}

TEST_F(DirectoryChangeTest, WithNoDescriptorLeftGoesByPath) {
  // As under `ulimit -n` with every descriptor in use, where a shell's
  // cd && exec still works.
  exhaust_descriptors();
  auto change = DirectoryChange::prepare("/");
  ASSERT_TRUE(change.has_value());
  EXPECT_FALSE(change->lookup_base().has_value());
  ASSERT_FALSE(change->enter().has_value());
  EXPECT_EQ(working_directory(), "/");
  change->leave();
  EXPECT_EQ(working_directory(), scratch_);
  EXPECT_FALSE(change->lost().has_value());
}

TEST_F(DirectoryChangeTest, ADirectoryThatCannotBeRestoredIsReported) {
  exhaust_descriptors();
  auto change = DirectoryChange::prepare("/");
  ASSERT_TRUE(change.has_value());
  release_descriptors();
  ASSERT_FALSE(change->enter().has_value());
  ASSERT_EQ(::rmdir(scratch_.c_str()), 0);
  change->leave();
  ASSERT_TRUE(change->lost().has_value());
  EXPECT_EQ(change->lost()->error, ENOENT);
  EXPECT_EQ(change->lost()->syscall, "chdir");
  EXPECT_EQ(change->lost_path(), scratch_);
  EXPECT_EQ(working_directory(), "/");
}

TEST_F(DirectoryChangeTest, AMissingTargetFailsAsChdir) {
  auto change = DirectoryChange::prepare("no-such-directory");
  ASSERT_FALSE(change.has_value());
  EXPECT_EQ(change.error().error, ENOENT);
  EXPECT_EQ(change.error().syscall, "chdir");
  EXPECT_EQ(working_directory(), scratch_);
}

}  // namespace
}  // namespace exec_handoff
