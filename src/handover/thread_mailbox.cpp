#include "thread_mailbox.hpp"

#include <deque>
#include <limits>
#include <map>
#include <mutex>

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
struct Registry {
  std::mutex lock;
  std::map<MailboxId, Mailbox> open;
  MailboxId last = 0;
};

// Destroyed when the library is unloaded or the process exits, which the
// hosts do only once every thread that could call in has ended.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

MailboxId open(const void* owner) {
  Registry& all = registry();
  const std::scoped_lock held(all.lock);
  do {
    all.last = all.last == std::numeric_limits<MailboxId>::max() ? 1
                                                                 : all.last + 1;
  } while (all.open.contains(all.last));
  all.open.emplace(all.last, Mailbox{.owner = owner, .state = 0, .letters = {}});
  return all.last;
}

bool close(MailboxId id, const void* owner) {
  Registry& all = registry();
  const std::scoped_lock held(all.lock);
  const auto found = all.open.find(id);
  if (found == all.open.end()) return false;
  if (owner != nullptr && found->second.owner != owner) return false;
  all.open.erase(found);
  return true;
}

bool post(MailboxId id, std::string letter) {
  Registry& all = registry();
  const std::scoped_lock held(all.lock);
  const auto found = all.open.find(id);
  if (found == all.open.end()) return false;
  found->second.letters.push_back(std::move(letter));
  return true;
}

std::optional<std::string> take(MailboxId id) {
  Registry& all = registry();
  const std::scoped_lock held(all.lock);
  const auto found = all.open.find(id);
  if (found == all.open.end() || found->second.letters.empty()) {
    return std::nullopt;
  }
  std::string letter = std::move(found->second.letters.front());
  found->second.letters.pop_front();
  return letter;
}

std::optional<std::int32_t> exchange_state(MailboxId id, std::int32_t expected,
                                           std::int32_t desired) {
  Registry& all = registry();
  const std::scoped_lock held(all.lock);
  const auto found = all.open.find(id);
  if (found == all.open.end()) return std::nullopt;
  const std::int32_t before = found->second.state;
  if (before == expected) found->second.state = desired;
  return before;
}

std::size_t open_count() {
  Registry& all = registry();
  const std::scoped_lock held(all.lock);
  return all.open.size();
}

}  // namespace exec_handoff::thread_mailbox
