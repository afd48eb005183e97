// The export table's lock, tested without a host: Node serialises addon
// loading with a mutex of its own, so a JavaScript test cannot tell whether
// the module's lock is there. Here the Node-API functions the entry calls
// are stand-ins, and two threads call the entry at once.
#include "../../src/binding/export_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../src/binding/error_delivery.hpp"

namespace {

std::mutex events_lock;
std::vector<std::string> events;
std::atomic<int> next_value{1};

void note(std::string event) {
  std::lock_guard<std::mutex> held(events_lock);
  events.push_back(std::move(event));
}

std::string thread_tag(napi_env env) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(env));
}

// A creator slow enough that an unlocked second walk would start inside it.
exec_handoff::Result<napi_value> slow_creator(napi_env env) {
  note("create " + thread_tag(env));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return reinterpret_cast<napi_value>(
      static_cast<std::uintptr_t>(next_value++));
}

const exec_handoff::ExportRegistration first("first", slow_creator);
const exec_handoff::ExportRegistration second("second", slow_creator);

}  // namespace

// Linked in with create_js_function; the rows here use their own creator.
extern "C" napi_status napi_create_function(napi_env, const char*, size_t,
                                            napi_callback, void*, napi_value*) {
  return napi_generic_failure;
}

extern "C" napi_status napi_define_properties(
    napi_env env, napi_value, size_t count,
    const napi_property_descriptor* properties) {
  for (size_t at = 0; at < count; ++at) {
    note("define " + thread_tag(env) + " " + properties[at].utf8name);
  }
  return napi_ok;
}

namespace exec_handoff {
void deliver_error(napi_env, CallError) noexcept { note("deliver"); }
}  // namespace exec_handoff

// The lock promises that the walks do not overlap, not which one goes
// first: the threads start together and either may win. The walk under the
// lock is the creation of the functions; each environment defines them on
// its exports afterwards, outside it.
TEST(ExportTable, WalksOfTwoEnvironmentsNeverInterleave) {
  auto* env_a = reinterpret_cast<napi_env>(std::uintptr_t{0xA});
  auto* env_b = reinterpret_cast<napi_env>(std::uintptr_t{0xB});
  auto* exports = reinterpret_cast<napi_value>(std::uintptr_t{0xE});
  napi_value returned_a = nullptr;
  napi_value returned_b = nullptr;
  {
    // Cleared, so that --gtest_repeat runs see one round each.
    std::lock_guard<std::mutex> held(events_lock);
    events.clear();
  }
  std::latch start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    returned_a = napi_register_module_v1(env_a, exports);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    returned_b = napi_register_module_v1(env_b, exports);
  });
  a.join();
  b.join();
  EXPECT_EQ(returned_a, exports);
  EXPECT_EQ(returned_b, exports);

  // The creations of one walk come together, whichever walk goes first;
  // each environment defines its rows after its own creations, in table
  // order. The definitions run outside the lock, so where they fall among
  // the other walk's creations is not fixed.
  const std::string tags[2] = {thread_tag(env_a), thread_tag(env_b)};
  std::vector<std::string> creations;
  std::vector<std::string> definitions[2];
  std::size_t last_create[2] = {0, 0};
  std::size_t first_define[2] = {events.size(), events.size()};
  for (std::size_t at = 0; at < events.size(); ++at) {
    const std::string& event = events[at];
    bool known = false;
    for (int env = 0; env < 2; ++env) {
      if (event == "create " + tags[env]) {
        creations.push_back(tags[env]);
        last_create[env] = at;
        known = true;
      } else if (event.starts_with("define " + tags[env] + " ")) {
        definitions[env].push_back(event.substr(event.rfind(' ') + 1));
        first_define[env] = std::min(first_define[env], at);
        known = true;
      }
    }
    if (!known) ADD_FAILURE() << "unexpected event " << event;
  }
  ASSERT_EQ(creations.size(), 4u);
  EXPECT_EQ(creations[0], creations[1]) << "walks interleaved";
  EXPECT_EQ(creations[2], creations[3]) << "walks interleaved";
  EXPECT_NE(creations[0], creations[2]) << "one environment walked twice";
  for (int env = 0; env < 2; ++env) {
    SCOPED_TRACE(tags[env]);
    EXPECT_EQ(definitions[env], (std::vector<std::string>{"first", "second"}));
    EXPECT_GT(first_define[env], last_create[env]);
  }
}
