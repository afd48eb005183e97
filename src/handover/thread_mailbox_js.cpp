// The JavaScript functions over the process's mailboxes (thread_mailbox.hpp),
// and their export rows:
//   openMailbox()                            the new mailbox's id
//   closeMailbox(id)                         undefined
//   postToMailbox(id, text)                  false if there is no such mailbox
//   takeFromMailbox(id)                      the oldest text, or undefined
//   exchangeMailboxState(id, expected, desired)
//                                            the state before, or -1 if there
//                                            is no such mailbox
// A mailbox goes with the environment that opened it: a worker terminated
// in the middle of an exchange leaves none behind.
#include <cstdint>
#include <tuple>

#include "../binding/call_frame.hpp"
#include "../binding/export_table.hpp"
#include "../binding/native_callback.hpp"
#include "../binding/propagate.hpp"
#include "../binding/text.hpp"
#include "thread_mailbox.hpp"

namespace exec_handoff {

namespace {

// Shares the int32 range with real states: a mailbox whose state was set to -1 would read the same
// as one that is not open, so -1 is no usable state.
constexpr std::int32_t no_mailbox = -1;

// The id itself is packed into the pointer, which is not to be dereferenced: id 7 becomes the
// pointer value 7. Nothing is allocated for the hook, so nothing has to be freed when it runs or
// is removed. Node finds a hook to remove by function and argument together, so adding and
// removing must both build the argument here.
void* hook_argument(thread_mailbox::MailboxId id) {
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(id));
}

// Node calls this while it tears the environment down. For a mailbox that is already closed it
// changes nothing.
void close_with_environment(void* argument) noexcept {
  guarded([&] {
    // The hook's argument has room for the id alone, not for the environment, so the null owner
    // skips the ownership check. That is why a hook must not outlive its mailbox: after the ids
    // wrap round it could close a later mailbox that was given the same number.
    thread_mailbox::close(static_cast<thread_mailbox::MailboxId>(
                              reinterpret_cast<std::intptr_t>(argument)),
                          nullptr);
  });
}

// Used for both a new id and a state, which are int32 values and so reach JavaScript as exact
// numbers.
Result<napi_value> int32_result(napi_env env, std::int32_t number) {
  napi_value result = nullptr;
  RETURN_IF_NAPI_FAILED(napi_create_int32(env, number, &result),
                        "Failed to create napi number value");
  return result;
}

Result<napi_value> boolean_result(napi_env env, bool value) {
  napi_value result = nullptr;
  RETURN_IF_NAPI_FAILED(napi_get_boolean(env, value, &result),
                        "Failed to create napi boolean value");
  return result;
}

// Opens first, hooks second, makes the JavaScript number last, and each failure undoes the steps
// before it. The environment's pointer serves as the owner tag, the same one close_mailbox passes
// later.
Result<napi_value> open_mailbox(napi_env env, napi_callback_info /*info*/) {
  const thread_mailbox::MailboxId id = thread_mailbox::open(env);
  if (const napi_status hooked = napi_add_env_cleanup_hook(
          env, close_with_environment, hook_argument(id));
      hooked != napi_ok) {
    // The hook was not added, so the mailbox is the one thing to undo; without this it would stay
    // open with no environment to close it.
    thread_mailbox::close(id, env);
    return fail(hooked, "Failed to tie the mailbox to its environment");
  }
  // A mailbox whose id cannot be handed out is closed again: nobody could
  // use it.
  Result<napi_value> result = int32_result(env, id);
  // Here the hook is in place, so both go: the mailbox first, then its hook. The status of the
  // removal is dropped because the caller is to see the first failure, the one held in `result`.
  if (!result && thread_mailbox::close(id, env)) {
    std::ignore = napi_remove_env_cleanup_hook(env, close_with_environment,
                                               hook_argument(id));
  }
  return result;
}

// Only the environment that opened a mailbox closes it and unhooks it.
Result<napi_value> close_mailbox(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto args, fetch_arguments<1>(env, info));
  ASSIGN_OR_RETURN(const std::int32_t id, int32_from_value(env, args[0]));
  // The owner check happens under the mailbox lock. An id that is closed already or belongs to
  // another environment gives false; the hook is then left alone and the script still gets
  // undefined, so closing twice is harmless to the caller.
  if (thread_mailbox::close(id, env)) {
    RETURN_IF_NAPI_FAILED(napi_remove_env_cleanup_hook(
                              env, close_with_environment, hook_argument(id)),
                          "Failed to untie the mailbox from its environment");
  }
  return undefined_result(env);
}

// Takes no notice of who opened the mailbox: posting from another thread's environment is the
// normal case.
Result<napi_value> post_to_mailbox(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto args, fetch_arguments<2>(env, info));
  ASSIGN_OR_RETURN(const std::int32_t id, int32_from_value(env, args[0]));
  ASSIGN_OR_RETURN(Text letter, text_from_value(env, args[1]));
  // When the mailbox is not open the letter is dropped and the script sees false, its one sign
  // that the text will not arrive.
  return boolean_result(env, thread_mailbox::post(id, std::move(letter)));
}

// The letter leaves the mailbox before its JavaScript string exists, so the lock is not held
// across a call into Node; the price is the put_back on failure.
Result<napi_value> take_from_mailbox(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto args, fetch_arguments<1>(env, info));
  ASSIGN_OR_RETURN(const std::int32_t id, int32_from_value(env, args[0]));
  std::optional<std::string> letter = thread_mailbox::take(id);
  // A mailbox that is empty and one that is not open look the same here. An empty text is still a
  // letter: the test is on the optional, not on its content, so it comes out as an empty string
  // rather than undefined.
  if (!letter) return undefined_result(env);
  napi_value result = nullptr;
  // The length is passed, so a zero byte inside the text does not cut it short.
  if (const napi_status made =
          napi_create_string_utf8(env, letter->data(), letter->size(), &result);
      made != napi_ok) {
    // Not lost: the next look finds it first.
    thread_mailbox::put_back(id, std::move(*letter));
    return fail(made, "Failed to create napi string value");
  }
  return result;
}

// The script learns whether its change was made by comparing the result with `expected`. With
// state 0, a call with (id, 0, 1) returns 0 and leaves 1; the same call from a second thread then
// returns 1 and changes nothing, so one of the two wins.
Result<napi_value> exchange_mailbox_state(napi_env env,
                                          napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto args, fetch_arguments<3>(env, info));
  ASSIGN_OR_RETURN(const std::int32_t id, int32_from_value(env, args[0]));
  ASSIGN_OR_RETURN(const std::int32_t expected, int32_from_value(env, args[1]));
  ASSIGN_OR_RETURN(const std::int32_t desired, int32_from_value(env, args[2]));
  const std::optional<std::int32_t> before = thread_mailbox::exchange_state(
      id, {.expected = expected, .desired = desired});
  return int32_result(env, before.value_or(no_mailbox));
}

// The handler is a template argument of native_callback, not a runtime value, so each function
// exported here has its own callback instantiation.
Result<napi_value> open_mailbox_js_function(napi_env env) {
  return create_js_function(env, "openMailbox", native_callback<open_mailbox>,
                            "open_mailbox");
}
Result<napi_value> close_mailbox_js_function(napi_env env) {
  return create_js_function(env, "closeMailbox", native_callback<close_mailbox>,
                            "close_mailbox");
}
Result<napi_value> post_to_mailbox_js_function(napi_env env) {
  return create_js_function(env, "postToMailbox",
                            native_callback<post_to_mailbox>,
                            "post_to_mailbox");
}
Result<napi_value> take_from_mailbox_js_function(napi_env env) {
  return create_js_function(env, "takeFromMailbox",
                            native_callback<take_from_mailbox>,
                            "take_from_mailbox");
}
Result<napi_value> exchange_mailbox_state_js_function(napi_env env) {
  return create_js_function(env, "exchangeMailboxState",
                            native_callback<exchange_mailbox_state>,
                            "exchange_mailbox_state");
}

// One translation unit: the rows are appended in this order.
[[gnu::init_priority(export_priority::thread_mailbox)]]
const ExportRegistration open_row("openMailbox", open_mailbox_js_function);
// The attribute orders these objects against those of other source files, which the order of
// definition alone cannot do.
[[gnu::init_priority(export_priority::thread_mailbox)]]
const ExportRegistration close_row("closeMailbox", close_mailbox_js_function);
[[gnu::init_priority(export_priority::thread_mailbox)]]
const ExportRegistration post_row("postToMailbox", post_to_mailbox_js_function);
[[gnu::init_priority(export_priority::thread_mailbox)]]
const ExportRegistration take_row("takeFromMailbox",
                                  take_from_mailbox_js_function);
[[gnu::init_priority(export_priority::thread_mailbox)]]
const ExportRegistration exchange_row("exchangeMailboxState",
                                      exchange_mailbox_state_js_function);

}  // namespace

}  // namespace exec_handoff
