// Fault injector of the test build.
//
// Each wrapper named in napi_functions.def counts its calls per function and,
// when the plan names that call, acts instead of (or before) forwarding to the
// host's function. The plan is read from EXEC_HANDOFF_FAULTS when the library
// is loaded (so registration failures can be planned) and can be replaced
// between calls through the extra `faultInjection` export.
//
// Plan: entries separated by ';', each  NAME@N[*K]=ACTION
//   NAME    a Node-API function, e.g. napi_create_function
//   N       the first call it applies to, counted from 1 since arming
//   K       how many calls in a row (default 1; 0 means every later call)
//   ACTION  status:S    return S without calling the host
//           throw:S     throw an Error with message "injected", return S
//           delay:MS    sleep MS milliseconds, then call the host
//           bytes:HEX   (napi_get_value_string_utf8) answer with these bytes
//
// faultInjection("arm", plan)     replace the plan and zero the counters
// faultInjection("record", on)    start or stop recording the timeline
// faultInjection("timeline")      JSON array of {fn, thread, start, end}
// faultInjection("count", name)   calls of NAME since arming
// faultInjection("thread")        the calling thread as the timeline names it
//
// The module's sources do not know about this file. The fault build links
// them with --wrap=NAME for every entry of napi_functions.def: the linker then
// sends each of their calls of NAME to __wrap_NAME, defined at the end of
// this file, and keeps the host's function reachable as __real_NAME. The
// option applies to every object of the link, this one too, so the
// injector's own Node-API calls must name the __real_ functions (see
// `host_calls` below) or they would count, and meet the plan, as the
// module's calls do.

#include <node_api.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../src/binding/boundary.hpp"
#include "../../src/binding/export_table.hpp"

// The names --wrap gives: reserved in C++, but the linker admits no others.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#define FAULT_FN(name, params, args) \
  extern "C" napi_status __real_##name params;
#define FAULT_FN_STRING_READ FAULT_FN
#define FAULT_FN_NO_ENV FAULT_FN
#include "napi_functions.def"
#undef FAULT_FN_NO_ENV
#undef FAULT_FN_STRING_READ
#undef FAULT_FN
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace host_calls {

// Inside this namespace an unqualified napi_NAME finds the host's function:
// for a wrapped NAME this pointer to __real_NAME hides the global one, which
// the link reroutes to the wrapper; any other NAME is the global function,
// which the link leaves alone. So an entry added to napi_functions.def never
// turns one of the injector's own calls into a counted one.
#define FAULT_FN(name, params, args) constexpr auto* name = &::__real_##name;
#define FAULT_FN_STRING_READ FAULT_FN
#define FAULT_FN_NO_ENV FAULT_FN
#include "napi_functions.def"
#undef FAULT_FN_NO_ENV
#undef FAULT_FN_STRING_READ
#undef FAULT_FN

namespace {

struct Fault {
  std::string function;
  unsigned first = 1;
  unsigned count = 1;  // 0: unbounded
  enum class Kind { Status, Throw, Delay, Bytes } kind = Kind::Status;
  int status = 0;
  unsigned delay_ms = 0;
  std::string bytes;
};

struct Event {
  const char* function;
  unsigned long thread;
  long long start_us;
  long long end_us;
};

struct Injector {
  std::mutex lock;
  std::vector<Fault> plan;
  std::map<std::string, unsigned> calls;
  bool recording = false;
  std::vector<Event> timeline;
};

Injector& injector() {
  static Injector* instance = new Injector();
  return *instance;
}

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void bad_plan(const std::string& entry) {
  exec_handoff::die("bad fault plan entry: " + entry);
}

std::vector<Fault> parse_plan(const std::string& text) {
  std::vector<Fault> plan;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    const std::size_t at_sign = entry.find('@');
    const std::size_t equals = entry.find('=');
    if (at_sign == std::string::npos || equals == std::string::npos ||
        equals < at_sign)
      bad_plan(entry);
    Fault fault;
    fault.function = entry.substr(0, at_sign);
    const std::string position =
        entry.substr(at_sign + 1, equals - at_sign - 1);
    const std::size_t star = position.find('*');
    fault.first = static_cast<unsigned>(std::stoul(position.substr(0, star)));
    if (star != std::string::npos) {
      fault.count =
          static_cast<unsigned>(std::stoul(position.substr(star + 1)));
    }
    const std::string action = entry.substr(equals + 1);
    const std::size_t colon = action.find(':');
    if (colon == std::string::npos) bad_plan(entry);
    const std::string verb = action.substr(0, colon);
    const std::string argument = action.substr(colon + 1);
    if (verb == "status") {
      fault.kind = Fault::Kind::Status;
      fault.status = std::stoi(argument);
    } else if (verb == "throw") {
      fault.kind = Fault::Kind::Throw;
      fault.status = std::stoi(argument);
    } else if (verb == "delay") {
      fault.kind = Fault::Kind::Delay;
      fault.delay_ms = static_cast<unsigned>(std::stoul(argument));
    } else if (verb == "bytes") {
      fault.kind = Fault::Kind::Bytes;
      if (argument.size() % 2 != 0) bad_plan(entry);
      for (std::size_t i = 0; i < argument.size(); i += 2) {
        const int high = hex_digit(argument[i]);
        const int low = hex_digit(argument[i + 1]);
        if (high < 0 || low < 0) bad_plan(entry);
        fault.bytes.push_back(static_cast<char>(high * 16 + low));
      }
    } else {
      bad_plan(entry);
    }
    plan.push_back(std::move(fault));
  }
  return plan;
}

// Counts the call and returns the fault planned for it, if any.
std::optional<Fault> next_call(const char* function) {
  Injector& state = injector();
  std::lock_guard<std::mutex> held(state.lock);
  const unsigned call = ++state.calls[function];
  for (const Fault& fault : state.plan) {
    if (fault.function != function || call < fault.first) continue;
    if (fault.count == 0 || call < fault.first + fault.count) return fault;
  }
  return std::nullopt;
}

unsigned long current_thread() {
  return static_cast<unsigned long>(pthread_self());
}

void record(const char* function, long long start_us) {
  Injector& state = injector();
  std::lock_guard<std::mutex> held(state.lock);
  if (!state.recording) return;
  state.timeline.push_back(
      Event{function, current_thread(), start_us, now_us()});
}

// The bytes action answers a string read as if the value held those bytes:
// the length query gets their count, the content read gets them (cut to the
// buffer as the host would, and terminated).
napi_status fake_string_read(const std::string& bytes, char* buf,
                             std::size_t bufsize, std::size_t* result) {
  if (buf == nullptr) {
    *result = bytes.size();
    return napi_ok;
  }
  if (bufsize == 0) {
    *result = 0;
    return napi_ok;
  }
  const std::size_t copied = std::min(bytes.size(), bufsize - 1);
  std::memcpy(buf, bytes.data(), copied);
  buf[copied] = '\0';
  *result = copied;
  return napi_ok;
}

template <typename Forward>
napi_status intercept(const char* function, napi_env env, Forward forward,
                      const std::optional<Fault>& fault) {
  const long long start = now_us();
  napi_status status = napi_ok;
  if (!fault) {
    status = forward();
  } else {
    switch (fault->kind) {
      case Fault::Kind::Status:
        status = static_cast<napi_status>(fault->status);
        break;
      case Fault::Kind::Throw:
        if (env != nullptr) napi_throw_error(env, nullptr, "injected");
        status = static_cast<napi_status>(fault->status);
        break;
      case Fault::Kind::Delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
        status = forward();
        break;
      case Fault::Kind::Bytes:
        status = forward();
        break;
    }
  }
  record(function, start);
  return status;
}

// ---- the extra export of the test build ---------------------------------

std::string string_argument(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok)
    return {};
  std::string text(length, '\0');
  napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  text.resize(length);
  return text;
}

napi_value fault_injection(napi_env env, napi_callback_info info) noexcept {
  return exec_handoff::guarded([&]() -> napi_value {
    std::size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    const std::string command = string_argument(env, argv[0]);
    Injector& state = injector();
    napi_value result = nullptr;
    napi_get_undefined(env, &result);
    if (command == "arm") {
      std::vector<Fault> plan = parse_plan(string_argument(env, argv[1]));
      std::lock_guard<std::mutex> held(state.lock);
      state.plan = std::move(plan);
      state.calls.clear();
    } else if (command == "record") {
      bool on = false;
      napi_get_value_bool(env, argv[1], &on);
      std::lock_guard<std::mutex> held(state.lock);
      state.recording = on;
      if (on) state.timeline.clear();
    } else if (command == "timeline") {
      std::string json = "[";
      {
        std::lock_guard<std::mutex> held(state.lock);
        for (const Event& event : state.timeline) {
          if (json.size() > 1) json += ',';
          json += "{\"fn\":\"" + std::string(event.function) +
                  "\",\"thread\":\"" + std::to_string(event.thread) +
                  "\",\"start\":" + std::to_string(event.start_us) +
                  ",\"end\":" + std::to_string(event.end_us) + "}";
        }
      }
      json += "]";
      napi_create_string_utf8(env, json.data(), json.size(), &result);
    } else if (command == "count") {
      const std::string function = string_argument(env, argv[1]);
      unsigned calls = 0;
      {
        std::lock_guard<std::mutex> held(state.lock);
        auto found = state.calls.find(function);
        if (found != state.calls.end()) calls = found->second;
      }
      napi_create_uint32(env, calls, &result);
    } else if (command == "thread") {
      // A string, like the timeline's: a pthread_t need not fit a double.
      const std::string thread = std::to_string(current_thread());
      napi_create_string_utf8(env, thread.data(), thread.size(), &result);
    } else {
      napi_throw_error(env, nullptr, "faultInjection: unknown command");
    }
    return result;
  });
}

exec_handoff::Result<napi_value> fault_injection_js_function(napi_env env) {
  napi_value function = nullptr;
  if (napi_create_function(env, "faultInjection", NAPI_AUTO_LENGTH,
                           fault_injection, nullptr, &function) != napi_ok) {
    return exec_handoff::fail(napi_generic_failure,
                              "Failed to register function `faultInjection`");
  }
  return function;
}

// Reads the plan before any row's registration can run, so the first
// module entry already sees it. Its own row comes after the module's two.
struct PlanFromEnvironment {
  PlanFromEnvironment() noexcept {
    exec_handoff::guarded([] {
      if (const char* plan = std::getenv("EXEC_HANDOFF_FAULTS")) {
        injector().plan = parse_plan(plan);
      }
      if (std::getenv("EXEC_HANDOFF_FAULTS_RECORD") != nullptr) {
        injector().recording = true;
      }
    });
  }
};

[[gnu::init_priority(exec_handoff::export_priority::test_only)]]
const PlanFromEnvironment plan_from_environment;

[[gnu::init_priority(exec_handoff::export_priority::test_only)]]
const exec_handoff::ExportRegistration registration(
    "faultInjection", fault_injection_js_function);

}  // namespace

}  // namespace host_calls

// The wrappers the linker sends the module's calls to.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#define FAULT_FN(name, params, args)                            \
  extern "C" napi_status __wrap_##name params {                 \
    const auto fault = host_calls::next_call(#name);            \
    return host_calls::intercept(                               \
        #name, env, [&] { return __real_##name args; }, fault); \
  }
#define FAULT_FN_STRING_READ(name, params, args)                            \
  extern "C" napi_status __wrap_##name params {                             \
    const auto fault = host_calls::next_call(#name);                        \
    if (fault && fault->kind == host_calls::Fault::Kind::Bytes) {           \
      const long long start = host_calls::now_us();                         \
      const napi_status status =                                            \
          host_calls::fake_string_read(fault->bytes, buf, bufsize, result); \
      host_calls::record(#name, start);                                     \
      return status;                                                        \
    }                                                                       \
    return host_calls::intercept(                                           \
        #name, env, [&] { return __real_##name args; }, fault);             \
  }
#define FAULT_FN_NO_ENV(name, params, args)                         \
  extern "C" napi_status __wrap_##name params {                     \
    const auto fault = host_calls::next_call(#name);                \
    return host_calls::intercept(                                   \
        #name, nullptr, [&] { return __real_##name args; }, fault); \
  }
#include "napi_functions.def"
#undef FAULT_FN_NO_ENV
#undef FAULT_FN_STRING_READ
#undef FAULT_FN
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
