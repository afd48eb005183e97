// The export table's lock, tested without a host: Node serialises addon
// loading with a mutex of its own, so a JavaScript test cannot tell whether
// the module's lock is there. Here the Node-API functions the entry calls
// are stand-ins, and two threads call the entry at once.
#include "../../src/binding/export_table.hpp"

#include <gtest/gtest.h>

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

extern "C" napi_status napi_set_named_property(napi_env env, napi_value,
                                               const char* name, napi_value) {
  note("set " + thread_tag(env) + " " + name);
  return napi_ok;
}

namespace exec_handoff {
void deliver_error(napi_env, CallError) noexcept { note("deliver"); }
}  // namespace exec_handoff

// The lock promises that the walks do not overlap, not which one goes
// first: the threads start together and either may win.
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

  const auto walk = [](napi_env env) {
    const std::string tag = thread_tag(env);
    return std::vector<std::string>{"create " + tag, "set " + tag + " first",
                                    "create " + tag, "set " + tag + " second"};
  };
  const auto joined = [](std::vector<std::string> first,
                         const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const std::vector<std::string> walk_a = walk(env_a);
  const std::vector<std::string> walk_b = walk(env_b);
  EXPECT_TRUE(events == joined(walk_a, walk_b) ||
              events == joined(walk_b, walk_a))
      << "the walks overlapped:\n"
      << testing::PrintToString(events);
}
