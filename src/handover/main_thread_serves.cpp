// The JavaScript function mainThreadServes([serving]) of the hand-over
// library, and its export row: whether the main thread carries out a
// worker's hand-over. The relay's main side sets it once its channel is
// open; a worker asks it before it greets or asks the main thread, so that
// where the main thread does not serve (the module not loaded there) a
// worker neither opens a channel nor waits for an answer that cannot come.
// The library is loaded once per process, so every thread sees the same
// flag; a copy of the library loaded from another path has one of its own,
// and its workers hand over themselves.
#include <atomic>

#include "../binding/call_frame.hpp"
#include "../binding/export_table.hpp"
#include "../binding/native_callback.hpp"
#include "../binding/propagate.hpp"

namespace exec_handoff {

namespace {

std::atomic<bool> serving{false};

// true sets the flag; undefined reads it. The flag is never cleared: the
// main thread's environment lasts as long as the process.
Result<napi_value> call(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto args, fetch_arguments<1>(env, info));
  napi_valuetype type = napi_undefined;
  RETURN_IF_NAPI_FAILED(napi_typeof(env, args[0], &type), "");
  if (type == napi_boolean) {
    bool value = false;
    RETURN_IF_NAPI_FAILED(napi_get_value_bool(env, args[0], &value),
                          "Failed to read napi boolean value");
    if (value) serving.store(true, std::memory_order_release);
  } else if (type != napi_undefined) {
    return fail(StatusCode::BooleanExpected,
                "Failed to convert napi value " +
                    std::string(printable_name(value_kind_of(type))) +
                    " into native type `bool`");
  }
  napi_value result = nullptr;
  RETURN_IF_NAPI_FAILED(
      napi_get_boolean(env, serving.load(std::memory_order_acquire), &result),
      "Failed to create napi boolean value");
  return result;
}

Result<napi_value> main_thread_serves_js_function(napi_env env) {
  return create_js_function(env, "mainThreadServes", native_callback<call>,
                            "main_thread_serves");
}

[[gnu::init_priority(export_priority::main_thread_serves)]]
const ExportRegistration registration("mainThreadServes",
                                      main_thread_serves_js_function);

}  // namespace

}  // namespace exec_handoff
