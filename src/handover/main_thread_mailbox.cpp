// The main thread's mailbox, and the export rows of its two JavaScript
// functions:
//   mainThreadServes(deliver)  on the main thread: opens the mailbox, whose
//                              letters are then handed to deliver(text) on
//                              that thread's event loop; true if this call
//                              opened it, false if it was open already
//   mainThreadServes()         whether the main thread serves
//   postToMainThread(text)     from any thread: false if the main thread
//                              does not serve (or no longer can)
// It tells a worker whether the main thread carries out its hand-over, and
// carries the worker's letters there. The main thread is woken the way a
// native completion wakes it (a thread-safe function): no message event,
// which from Node 22 on loads undici for its MessageEvent the first time a
// thread gets one (25 to 45 ms). The mailbox holds the loop open for
// nothing: it is unreferenced, and an idle main thread is never woken by it.
// The library is loaded once per process, so every thread reaches the same
// mailbox; a copy of the library loaded from another path has one of its
// own, and its workers hand over themselves.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>

#include "../binding/call_frame.hpp"
#include "../binding/export_table.hpp"
#include "../binding/native_callback.hpp"
#include "../binding/propagate.hpp"
#include "../binding/text.hpp"

namespace exec_handoff {

namespace {

// The thread-safe function is null until the main thread serves and again
// once its environment has been torn down (at exit); `serving` stays set.
// Posting holds the lock across the call, and the finalizer takes it before
// the host frees the function, so no post reaches a freed one.
// Each function made gets the next generation as its finalizer's data, so
// that the finalizer of one that failed to open clears nothing of another.
struct MainThreadMailbox {
  std::mutex lock;
  napi_threadsafe_function deliver = nullptr;
  std::uintptr_t generation = 0;
  bool serving = false;
};

// Nothing here has a destructor: a worker may still post while the process
// exits.
static_assert(std::is_trivially_destructible_v<MainThreadMailbox>);
constinit MainThreadMailbox main_thread;

MainThreadMailbox& mailbox() { return main_thread; }

void closed(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  guarded([&] {
    MainThreadMailbox& main = mailbox();
    const std::scoped_lock held(main.lock);
    if (reinterpret_cast<std::uintptr_t>(data) == main.generation) {
      main.deliver = nullptr;
    }
  });
}

// On the main thread's loop, once per letter; `env` is null when the host
// drops the letters of a mailbox being closed. Nothing a worker sends may
// end the main thread: a letter that cannot be handed over, or whose
// delivery throws, is dropped, and the worker's time limit covers it.
void hand_over(napi_env env, napi_value deliver, void* /*context*/,
               void* data) noexcept {
  guarded([&] {
    const std::unique_ptr<std::string> letter(static_cast<std::string*>(data));
    if (env == nullptr) return;
    napi_value text = nullptr;
    napi_value receiver = nullptr;
    napi_status status =
        napi_create_string_utf8(env, letter->data(), letter->size(), &text);
    if (status == napi_ok) status = napi_get_undefined(env, &receiver);
    if (status == napi_ok) {
      status = napi_call_function(env, receiver, deliver, 1, &text, nullptr);
    }
    bool pending = false;
    if (status != napi_ok &&
        napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value dropped = nullptr;
      std::ignore = napi_get_and_clear_last_exception(env, &dropped);
    }
  });
}

Result<bool> open(napi_env env, napi_value deliver) {
  MainThreadMailbox& main = mailbox();
  const std::scoped_lock held(main.lock);
  if (main.serving) return false;
  napi_value name = nullptr;
  RETURN_IF_NAPI_FAILED(napi_create_string_utf8(env, "exec-handoff relay",
                                                NAPI_AUTO_LENGTH, &name),
                        "Failed to create napi string value");
  napi_threadsafe_function function = nullptr;
  main.generation += 1;
  RETURN_IF_NAPI_FAILED(
      napi_create_threadsafe_function(env, deliver, nullptr, name, 0, 1,
                                      reinterpret_cast<void*>(main.generation),
                                      closed, nullptr, hand_over, &function),
      "Failed to open the main thread's mailbox");
  if (const napi_status unreferenced =
          napi_unref_threadsafe_function(env, function);
      unreferenced != napi_ok) {
    // Released, it closes on the loop's next turn; referenced, it would
    // hold the main thread's loop open for the life of the process.
    std::ignore = napi_release_threadsafe_function(function, napi_tsfn_abort);
    main.generation += 1;
    return fail(unreferenced, "Failed to let go of the main thread's mailbox");
  }
  main.deliver = function;
  main.serving = true;
  return true;
}

// A function opens the mailbox; undefined asks whether it is open.
Result<napi_value> serves(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto args, fetch_arguments<1>(env, info));
  napi_valuetype type = napi_undefined;
  RETURN_IF_NAPI_FAILED(napi_typeof(env, args[0], &type), "");
  bool answer = false;
  if (type == napi_function) {
    ASSIGN_OR_RETURN(answer, open(env, args[0]));
  } else if (type == napi_undefined) {
    MainThreadMailbox& main = mailbox();
    const std::scoped_lock held(main.lock);
    answer = main.serving;
  } else {
    return fail(StatusCode::FunctionExpected,
                "Failed to convert napi value " +
                    std::string(printable_name(value_kind_of(type))) +
                    " into a function");
  }
  napi_value result = nullptr;
  RETURN_IF_NAPI_FAILED(napi_get_boolean(env, answer, &result),
                        "Failed to create napi boolean value");
  return result;
}

Result<bool> post(std::string text) {
  auto letter = std::make_unique<std::string>(std::move(text));
  MainThreadMailbox& main = mailbox();
  const std::scoped_lock held(main.lock);
  if (main.deliver == nullptr) return false;
  const napi_status posted = napi_call_threadsafe_function(
      main.deliver, letter.get(), napi_tsfn_nonblocking);
  if (posted == napi_closing) return false;
  if (posted != napi_ok) {
    return fail(posted, "Failed to post to the main thread's mailbox");
  }
  // The host owns the letter now; hand_over frees it.
  std::ignore = letter.release();
  return true;
}

Result<napi_value> post_to_main_thread(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto args, fetch_arguments<1>(env, info));
  ASSIGN_OR_RETURN(Text text, text_from_value(env, args[0]));
  ASSIGN_OR_RETURN(const bool posted, post(std::move(text)));
  napi_value result = nullptr;
  RETURN_IF_NAPI_FAILED(napi_get_boolean(env, posted, &result),
                        "Failed to create napi boolean value");
  return result;
}

Result<napi_value> main_thread_serves_js_function(napi_env env) {
  return create_js_function(env, "mainThreadServes", native_callback<serves>,
                            "main_thread_serves");
}
Result<napi_value> post_to_main_thread_js_function(napi_env env) {
  return create_js_function(env, "postToMainThread",
                            native_callback<post_to_main_thread>,
                            "post_to_main_thread");
}

// One translation unit: the rows are appended in this order.
[[gnu::init_priority(export_priority::main_thread_mailbox)]]
const ExportRegistration serves_row("mainThreadServes",
                                    main_thread_serves_js_function);
[[gnu::init_priority(export_priority::main_thread_mailbox)]]
const ExportRegistration post_row("postToMainThread",
                                  post_to_main_thread_js_function);

}  // namespace

}  // namespace exec_handoff
