// The process's mailboxes: letters in order, the state's compare-and-
// exchange, owners, and many threads at once.
#include "../../src/handover/thread_mailbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace exec_handoff::thread_mailbox {
namespace {

const char owner_a = 'a';
const char owner_b = 'b';

TEST(ThreadMailbox, LettersComeOutOnceInTheOrderPosted) {
  const MailboxId id = open(&owner_a);
  EXPECT_GT(id, 0);
  EXPECT_EQ(take(id), std::nullopt);
  EXPECT_TRUE(post(id, "first"));
  EXPECT_TRUE(post(id, std::string("with\0zero", 9)));
  EXPECT_EQ(take(id), "first");
  EXPECT_TRUE(put_back(id, "first again"));
  EXPECT_EQ(take(id), "first again");
  EXPECT_EQ(take(id), std::string("with\0zero", 9));
  EXPECT_EQ(take(id), std::nullopt);
  EXPECT_TRUE(close(id, &owner_a));
}

TEST(ThreadMailbox, StateMovesOnlyFromTheExpectedValue) {
  const MailboxId id = open(&owner_a);
  EXPECT_EQ(exchange_state(id, {0, 1}), 0);
  EXPECT_EQ(exchange_state(id, {0, 4}), 1) << "not 0: left as it was";
  EXPECT_EQ(exchange_state(id, {1, 1}), 1) << "a read";
  EXPECT_EQ(exchange_state(id, {1, 3}), 1);
  EXPECT_EQ(exchange_state(id, {3, 3}), 3);
  EXPECT_TRUE(close(id, &owner_a));
}

TEST(ThreadMailbox, OnlyTheOwnerOrNoOwnerClosesAndAClosedOneIsGone) {
  const MailboxId first = open(&owner_a);
  const MailboxId second = open(&owner_b);
  EXPECT_NE(first, second);
  EXPECT_TRUE(post(first, "left behind"));
  EXPECT_FALSE(close(first, &owner_b));
  EXPECT_TRUE(close(first, &owner_a));
  EXPECT_FALSE(close(first, &owner_a)) << "closed twice";
  EXPECT_FALSE(post(first, "late"));
  EXPECT_FALSE(put_back(first, "late"));
  EXPECT_EQ(take(first), std::nullopt);
  EXPECT_EQ(exchange_state(first, {0, 1}), std::nullopt);
  EXPECT_TRUE(close(second, nullptr)) << "any owner";
  EXPECT_EQ(open_count(), 0u);
}

// Two threads race to move each mailbox's state out of 0, as a worker
// giving a request up races the main thread committing it: exactly one
// wins each time, and the letters of many posting threads all arrive.
TEST(ThreadMailbox, OneWinnerPerStateRaceAndNoLetterLost) {
  constexpr int rounds = 2000;
  std::vector<MailboxId> ids;
  for (int round = 0; round < rounds; ++round) ids.push_back(open(&owner_a));
  std::atomic<int> wins{0};
  auto racer = [&](std::int32_t desired) {
    for (const MailboxId id : ids) {
      if (exchange_state(id, {0, desired}) == 0) wins.fetch_add(1);
      EXPECT_TRUE(post(id, std::to_string(desired)));
    }
  };
  std::thread one(racer, 3);
  std::thread other(racer, 4);
  one.join();
  other.join();
  EXPECT_EQ(wins.load(), rounds);
  for (const MailboxId id : ids) {
    int letters = 0;
    while (take(id)) ++letters;
    EXPECT_EQ(letters, 2);
    EXPECT_TRUE(close(id, &owner_a));
  }
  EXPECT_EQ(open_count(), 0u);
}

}  // namespace
}  // namespace exec_handoff::thread_mailbox
