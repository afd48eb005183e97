#include "thread_mailbox.hpp"

#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>

namespace exec_handoff::thread_mailbox {

namespace {

struct Mailbox {
  const void* owner;
  std::int32_t state = 0;
  std::deque<std::string> letters;
};

// One lock over every mailbox: a hand-over exchanges a handful of letters,
// so there is nothing to gain from finer locking, and every operation is
// then plainly atomic, the state's compare-and-exchange included.
//
// Nothing of the registry has a destructor, as with the export table: a
// worker may still post while the process exits. Its map exists only while
// a mailbox is open, so that a library the host unloads (with the last
// worker that used it, whose mailboxes its environment closed) leaves
// nothing on the heap.
using Mailboxes = std::map<MailboxId, Mailbox>;

struct Registry {
  std::mutex lock;
  Mailboxes* open = nullptr;
  MailboxId last = 0;
};
static_assert(std::is_trivially_destructible_v<Registry>);

constinit Registry all;

Mailbox* find(MailboxId id) {
  if (all.open == nullptr) return nullptr;
  const auto found = all.open->find(id);
  return found == all.open->end() ? nullptr : &found->second;
}

}  // namespace

MailboxId open(const void* owner) {
  const std::scoped_lock held(all.lock);
  if (all.open == nullptr) all.open = new Mailboxes;
  do {
    all.last =
        all.last == std::numeric_limits<MailboxId>::max() ? 1 : all.last + 1;
  } while (all.open->contains(all.last));
  all.open->emplace(all.last,
                    Mailbox{.owner = owner, .state = 0, .letters = {}});
  return all.last;
}

bool close(MailboxId id, const void* owner) {
  const std::scoped_lock held(all.lock);
  const Mailbox* mailbox = find(id);
  if (mailbox == nullptr) return false;
  if (owner != nullptr && mailbox->owner != owner) return false;
  all.open->erase(id);
  if (all.open->empty()) {
    delete all.open;
    all.open = nullptr;
  }
  return true;
}

bool post(MailboxId id, std::string letter) {
  const std::scoped_lock held(all.lock);
  Mailbox* mailbox = find(id);
  if (mailbox == nullptr) return false;
  mailbox->letters.push_back(std::move(letter));
  return true;
}

std::optional<std::string> take(MailboxId id) {
  const std::scoped_lock held(all.lock);
  Mailbox* mailbox = find(id);
  if (mailbox == nullptr || mailbox->letters.empty()) return std::nullopt;
  std::string letter = std::move(mailbox->letters.front());
  mailbox->letters.pop_front();
  return letter;
}

bool put_back(MailboxId id, std::string letter) {
  const std::scoped_lock held(all.lock);
  Mailbox* mailbox = find(id);
  if (mailbox == nullptr) return false;
  mailbox->letters.push_front(std::move(letter));
  return true;
}

std::optional<std::int32_t> exchange_state(MailboxId id, StateChange change) {
  const std::scoped_lock held(all.lock);
  Mailbox* mailbox = find(id);
  if (mailbox == nullptr) return std::nullopt;
  const std::int32_t before = mailbox->state;
  if (before == change.expected) mailbox->state = change.desired;
  return before;
}

std::size_t open_count() {
  const std::scoped_lock held(all.lock);
  return all.open == nullptr ? 0 : all.open->size();
}

}  // namespace exec_handoff::thread_mailbox
