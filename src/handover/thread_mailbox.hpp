// Mailboxes that carry texts between the threads of the process, polled by
// the thread that opened one, with a state word that any thread moves by
// compare-and-exchange. The hand-over library is loaded once per process,
// so every thread reaches the same mailboxes; a copy of the library loaded
// from another path has mailboxes of its own.
//
// A worker's hand-over through the main thread is the one user: its
// request's mailbox receives the main thread's replies, and its state is
// the request's (taken, committed, given up), which both threads move.
// Nothing here runs JavaScript or wakes a thread: the owner looks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace exec_handoff::thread_mailbox {

using MailboxId = std::int32_t;

// A new mailbox, empty and in state 0, owned by `owner` (an opaque tag: the
// environment that opened it). Ids are positive and not given out again
// before 2^31 - 1 others have been.
MailboxId open(const void* owner);

// Closes the mailbox if it is open and `owner` opened it (any owner when
// `owner` is null); the letters it still holds go with it. Returns whether
// it closed one.
bool close(MailboxId id, const void* owner);

// Appends a letter; false if there is no such mailbox.
bool post(MailboxId id, std::string letter);

// The oldest letter, taken out; nothing if there is none or no mailbox.
std::optional<std::string> take(MailboxId id);

// A letter taken and not delivered, back at the front; false if the mailbox
// has closed meanwhile.
bool put_back(MailboxId id, std::string letter);

// A compare-and-exchange of the state: set to `desired` if it is `expected`.
struct StateChange {
  std::int32_t expected;
  std::int32_t desired;
};

// The state before the change; nothing if there is no such mailbox.
std::optional<std::int32_t> exchange_state(MailboxId id, StateChange change);

// How many are open: what a test reads to see that none is left behind.
std::size_t open_count();

}  // namespace exec_handoff::thread_mailbox
