// A Node-API host of its own, for C libraries no Node is built for (musl):
// it defines the Node-API functions the package's libraries import, over a
// small value model (undefined, null, booleans, numbers, strings, objects,
// arrays, functions, errors, one pending exception), loads a library as a
// runtime would (dlopen, napi_register_module_v1 with a fresh exports
// object), calls what it exported and reports what happened:
//   minimal_host load FILE.node              the exports and their types
//   minimal_host errors MAIN.node HANDOVER.node   failing calls, one JSON row
//   each minimal_host exec MAIN.node              execvp to sh, stdout kept
//   minimal_host exec-thread MAIN.node       the same from a thread with a
//                                            1 MiB stack, 150,000 arguments
//   minimal_host handover HANDOVER.node      handover to sh with its own
//                                            environment
// Outcomes go to stdout as one JSON object; before an exec, the pid goes to
// stderr as "pid N". Any failure of the host itself exits 2 with a reason.
// No part of it is the package's: the test runner builds it with the musl
// toolchain and compares its outcomes with Node's on glibc.

#include <dlfcn.h>
#include <fcntl.h>
#include <node_api.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Values the host creates go into one heap that is never trimmed, and libraries see them as opaque
// handles that are plain pointers into it. A subcommand loads a library, finds its exported
// functions and runs them through `call`, which passes a `CallInfo` to the native callback; the
// callback comes back into the host through the C functions below. A throw only fills the shared
// `pending` slot, so `call` looks there after each callback, and `outcome` empties it before the
// next case runs. None of this state is locked, so one thread at a time may use it. The empty
// structs complete the header's opaque types so the host's own can derive from them.
struct napi_env__ {};
struct napi_value__ {};
struct napi_ref__ {};
struct napi_callback_info__ {};

namespace {

// The order matters: `napi_typeof` uses the numeric value as an index into its table, so a new
// kind needs an entry there at the same position, and a case in the switches of `stringify` and
// `napi_coerce_to_string`. Arrays and errors have no kind of their own; they are `Object` with a
// flag set.
enum class Kind { Undefined, Null, Boolean, Number, String, Object, Function };

// One struct serves all kinds, and `kind` tells which fields mean something. Pointers to other
// values are borrowed from the heap, not owned. Identity is the address: two handles are the same
// object exactly when the pointers are equal, which the `toJSON` case and the check on the exports
// object rely on.
struct Value : napi_value__ {
  Kind kind = Kind::Undefined;
  bool boolean = false;
  double number = 0;
  std::string string;
  // Objects: own properties in the order they were made.
  std::vector<std::pair<std::string, Value*>> properties;
  // An array keeps its items in `elements`, not among the properties, so a lookup by name does not
  // find them.
  bool is_array = false;
  std::vector<Value*> elements;
  bool is_error = false;
  // Set on functions only; `data` is handed back to the callback through `CallInfo`, which is how
  // one without captures gets at its context.
  napi_callback callback = nullptr;
  void* data = nullptr;
};

// A null `value` marks a deleted reference. The entry itself stays in the deque, so a second
// delete can still be recognised.
struct Reference : napi_ref__ {
  Value* value;
};

// Lives on the stack of `call`, so the handle a callback receives is good only until that callback
// returns.
struct CallInfo : napi_callback_info__ {
  Value* receiver;
  std::vector<Value*> args;
  void* data;
};

// Values live as long as the host: a run is one short process.
std::deque<Value> heap;
// A deque because `push_back` leaves existing elements where they are: libraries hold pointers to
// them, which a growing vector would invalidate.
std::deque<Reference> references;
// Goes up on create and down on delete; `errors_case` requires it to be back at zero once its
// calls are done.
std::size_t live_references = 0;
std::vector<std::pair<napi_cleanup_hook, void*>> cleanup_hooks;
// A runtime keeps an addon mapped while anything may call into it: here, for
// the life of the process.
std::vector<void*> libraries;
// Null means that nothing is thrown. A thrown `undefined` is still a non-null pointer to a value,
// so the test is on the pointer and not on the kind.
Value* pending = nullptr;
napi_env__ environment;
// The single environment passed to callbacks and to registration. The functions below ignore the
// one they are given, since there is no other.
napi_env env = &environment;

// Status 2 keeps a broken host apart from an exec that came back, for which the exec and hand-over
// cases return 1. Callers count on it not returning and use the checked value straight afterwards.
[[noreturn]] void host_failure(const std::string& reason) {
  std::fprintf(stderr, "minimal_host: %s\n", reason.c_str());
  std::exit(2);
}

// The deque keeps earlier elements in place, so the returned pointer stays valid for the whole
// run. Each call gives a new value, `undefined` included, so test for undefined by kind, not by
// address.
Value* make(Kind kind) {
  Value& value = heap.emplace_back();
  value.kind = kind;
  return &value;
}

Value* make_string(std::string text) {
  Value* value = make(Kind::String);
  value->string = std::move(text);
  return value;
}

Value* make_number(double number) {
  Value* value = make(Kind::Number);
  value->number = number;
  return value;
}

Value* make_array(const std::vector<Value*>& elements) {
  Value* value = make(Kind::Object);
  value->is_array = true;
  value->elements = elements;
  return value;
}

Value* as_value(napi_value value) { return static_cast<Value*>(value); }

// Looks at own properties only; there is no prototype chain. Null means the property is absent,
// which differs from one that is present and holds an undefined value.
Value* property(const Value* object, std::string_view name) {
  for (const auto& [key, value] : object->properties) {
    if (key == name) return value;
  }
  return nullptr;
}

// Overwriting keeps the property's first position, so the order of exports and of report rows is
// the order in which the names were first set.
void set_property(Value* object, std::string_view name, Value* value) {
  for (auto& [key, held] : object->properties) {
    if (key == name) {
      held = value;
      return;
    }
  }
  object->properties.emplace_back(std::string(name), value);
}

// Functions count too: they can carry properties, as `name` does, and may have a `toJSON` of their
// own.
bool is_object(const Value* value) {
  return value->kind == Kind::Object || value->kind == Kind::Function;
}

// A null `code` leaves the property out altogether, so a report of the error shows no `code` field
// at all.
Value* make_error(Value* code, Value* message) {
  Value* error = make(Kind::Object);
  error->is_error = true;
  set_property(error, "message", message);
  if (code != nullptr) set_property(error, "code", code);
  return error;
}

// The engine's own conversions, as far as the libraries ask for them.
std::string number_text(double number) {
  // Handled before the formatting below, because `printf` would spell these values `nan` and
  // `inf`.
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", number);
  // The shortest form that reads back the same, as the engine prints.
  for (int digits = 1; digits <= 17; ++digits) {
    // Each round tries one more significant digit until the text parses back to the same double.
    // For 3.5, one digit gives "4", which reads back as 4 and is rejected; two digits give "3.5"
    // and the loop stops. For 42, the first try "4e+01" reads back as 40, so "42" is taken.
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, number);
    if (std::strtod(shorter, nullptr) == number) return shorter;
  }
  return text;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // An escape takes six characters and a terminator, so seven of the eight bytes are used.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Declared early because `stringify` has to call `toJSON` functions.
napi_status call(Value* function, Value* receiver, std::vector<Value*> args,
                 Value** result);

// JSON.stringify: a function that toJSON names is called first, and what
// it throws stays pending for the caller.
bool stringify(Value* value, std::string& out) {
  if (is_object(value)) {
    if (Value* to_json = property(value, "toJSON");
        to_json != nullptr && to_json->kind == Kind::Function) {
      // The replacement goes straight to the switch and is not asked for a `toJSON` again. If the
      // call fails, nothing has been written to `out` for this value.
      Value* replaced = nullptr;
      if (call(to_json, value, {}, &replaced) != napi_ok) return false;
      value = replaced;
    }
  }
  switch (value->kind) {
    case Kind::Undefined:
    case Kind::Function:
      // False has two meanings: the value has no JSON form, or an exception is pending. Callers
      // tell them apart by looking at `pending`, so a new failure path must keep to that.
      return false;
    case Kind::Null:
      out += "null";
      return true;
    case Kind::Boolean:
      out += value->boolean ? "true" : "false";
      return true;
    case Kind::Number:
      // JSON has no spelling for NaN or the infinities, so they come out as null.
      out += std::isfinite(value->number) ? number_text(value->number) : "null";
      return true;
    case Kind::String:
      out += quoted(value->string);
      return true;
    case Kind::Object:
      break;
  }
  if (value->is_array) {
    out += '[';
    for (std::size_t i = 0; i < value->elements.size(); ++i) {
      if (i > 0) out += ',';
      if (!stringify(value->elements[i], out)) {
        // An item without a JSON form becomes null so that later items keep their index: [1,
        // undefined, 2] gives [1,null,2]. A pending exception instead ends the whole conversion.
        if (pending != nullptr) return false;
        out += "null";
      }
    }
    out += ']';
    return true;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, held] : value->properties) {
    // The member is built in its own string, so a value without a JSON form drops out together
    // with its key and leaves no stray comma or name in `out`.
    std::string member;
    if (!stringify(held, member)) {
      if (pending != nullptr) return false;
      continue;
    }
    if (!first) out += ',';
    // Cleared only once a member is really written: if the first property is skipped, the next one
    // still gets no leading comma.
    first = false;
    out += quoted(key) + ":" + member;
  }
  out += '}';
  return true;
}

// The callback behind `JSON.stringify`. A missing argument is treated as undefined.
napi_value json_stringify(napi_env, napi_callback_info info) {
  auto* call_info = static_cast<CallInfo*>(info);
  Value* value =
      call_info->args.empty() ? make(Kind::Undefined) : call_info->args[0];
  std::string out;
  // Returning null after a throw is enough, because `call` looks at `pending` before it looks at
  // the returned handle. Without a throw, the script-visible result is undefined, not an error.
  if (!stringify(value, out))
    return pending != nullptr ? nullptr : make(Kind::Undefined);
  return make_string(out);
}

Value* global_object() {
  // Built on first use and then shared, so each `napi_get_global` gives the same object and
  // properties set on it persist. From it, a library reaches `stringify` by way of the `JSON`
  // property.
  static Value* global = [] {
    Value* object = make(Kind::Object);
    Value* json = make(Kind::Object);
    Value* stringify_function = make(Kind::Function);
    stringify_function->callback = json_stringify;
    set_property(stringify_function, "name", make_string("stringify"));
    set_property(json, "stringify", stringify_function);
    set_property(object, "JSON", json);
    return object;
  }();
  return global;
}

// The one place where a callback is run. It does not check for an exception left over from
// earlier: one already pending would be taken for this callback's own, so callers must start with
// the slot empty.
napi_status call(Value* function, Value* receiver, std::vector<Value*> args,
                 Value** result) {
  if (function->kind != Kind::Function) return napi_function_expected;
  CallInfo info;
  info.receiver = receiver;
  info.args = std::move(args);
  info.data = function->data;
  napi_value returned = function->callback(env, &info);
  // A pending exception overrides whatever the callback returned, and `result` is left unwritten.
  // Otherwise a null handle is turned into undefined, so on success the caller always has a value
  // to read.
  if (pending != nullptr) return napi_pending_exception;
  *result = returned != nullptr ? as_value(returned) : make(Kind::Undefined);
  return napi_ok;
}

}  // namespace

// The Node-API functions, with Node's statuses for the misuses the
// libraries could make. Those that may run JavaScript in Node refuse to
// start while an exception is pending, as Node's do.
#define REFUSE_WHILE_PENDING() \
  if (pending != nullptr) return napi_pending_exception

extern "C" {

napi_status napi_get_undefined(napi_env, napi_value* result) {
  *result = make(Kind::Undefined);
  return napi_ok;
}

napi_status napi_get_global(napi_env, napi_value* result) {
  *result = global_object();
  return napi_ok;
}

napi_status napi_typeof(napi_env, napi_value value, napi_valuetype* result) {
  if (value == nullptr) return napi_invalid_arg;
  // In the order of Kind.
  constexpr napi_valuetype types[] = {napi_undefined, napi_null,   napi_boolean,
                                      napi_number,    napi_string, napi_object,
                                      napi_function};
  *result = types[static_cast<int>(as_value(value)->kind)];
  return napi_ok;
}

napi_status napi_create_string_utf8(napi_env, const char* text, size_t length,
                                    napi_value* result) {
  if (text == nullptr && length != 0) return napi_invalid_arg;
  *result = make_string(length == NAPI_AUTO_LENGTH ? std::string(text)
                                                   : std::string(text, length));
  return napi_ok;
}

napi_status napi_create_int32(napi_env, int32_t number, napi_value* result) {
  *result = make_number(number);
  return napi_ok;
}

// With a null buffer it reports the length in bytes without the terminator, so a caller needs one
// byte more than that. With a buffer it copies what fits and ends it with a zero: for "sh" and
// size 2, min(1, 2) = 1 byte is copied and `result` is 1.
napi_status napi_get_value_string_utf8(napi_env, napi_value value, char* buffer,
                                       size_t size, size_t* result) {
  const Value* string = as_value(value);
  if (string == nullptr) return napi_invalid_arg;
  if (string->kind != Kind::String) return napi_string_expected;
  if (buffer == nullptr) {
    if (result == nullptr) return napi_invalid_arg;
    *result = string->string.size();
    return napi_ok;
  }
  const std::size_t copied =
      size == 0 ? 0 : std::min(size - 1, string->string.size());
  // Copied by length, not up to the first zero, so a string with a zero byte inside reaches the
  // library whole and the library has to deal with it.
  std::memcpy(buffer, string->string.data(), copied);
  if (size > 0) buffer[copied] = '\0';
  if (result != nullptr) *result = copied;
  return napi_ok;
}

napi_status napi_get_boolean(napi_env, bool boolean, napi_value* result) {
  Value* value = make(Kind::Boolean);
  value->boolean = boolean;
  *result = value;
  return napi_ok;
}

napi_status napi_get_value_bool(napi_env, napi_value value, bool* result) {
  if (value == nullptr) return napi_invalid_arg;
  if (as_value(value)->kind != Kind::Boolean) return napi_boolean_expected;
  *result = as_value(value)->boolean;
  return napi_ok;
}

napi_status napi_get_value_double(napi_env, napi_value value, double* result) {
  if (value == nullptr) return napi_invalid_arg;
  if (as_value(value)->kind != Kind::Number) return napi_number_expected;
  *result = as_value(value)->number;
  return napi_ok;
}

napi_status napi_coerce_to_string(napi_env, napi_value value,
                                  napi_value* result) {
  REFUSE_WHILE_PENDING();
  const Value* from = as_value(value);
  switch (from->kind) {
    case Kind::Undefined:
      *result = make_string("undefined");
      break;
    case Kind::Null:
      *result = make_string("null");
      break;
    case Kind::Boolean:
      *result = make_string(from->boolean ? "true" : "false");
      break;
    case Kind::Number:
      *result = make_string(number_text(from->number));
      break;
    case Kind::String:
      *result = make_string(from->string);
      break;
    case Kind::Object:
    case Kind::Function:
      // Checked first because an error is also of kind `Object` and would otherwise come out as
      // "[object Object]". A `toString` property is not consulted.
      if (from->is_error) {
        const Value* message = property(from, "message");
        *result = make_string("Error: " +
                              (message != nullptr ? message->string : ""));
      } else {
        *result = make_string(from->kind == Kind::Function ? "function"
                                                           : "[object Object]");
      }
      break;
  }
  return napi_ok;
}

napi_status napi_is_array(napi_env, napi_value value, bool* result) {
  *result = as_value(value)->is_array;
  return napi_ok;
}

napi_status napi_get_array_length(napi_env, napi_value value,
                                  uint32_t* result) {
  if (!as_value(value)->is_array) return napi_array_expected;
  *result = static_cast<uint32_t>(as_value(value)->elements.size());
  return napi_ok;
}

// An index past the end gives undefined with an ok status, as reading an array does in JavaScript.
// An object that is not an array has no elements and so gives undefined for each index.
napi_status napi_get_element(napi_env, napi_value object, uint32_t index,
                             napi_value* result) {
  REFUSE_WHILE_PENDING();
  const Value* array = as_value(object);
  if (!is_object(array)) return napi_object_expected;
  *result = index < array->elements.size() ? array->elements[index]
                                           : make(Kind::Undefined);
  return napi_ok;
}

napi_status napi_get_named_property(napi_env, napi_value object,
                                    const char* name, napi_value* result) {
  REFUSE_WHILE_PENDING();
  if (!is_object(as_value(object))) return napi_object_expected;
  Value* found = property(as_value(object), name);
  *result = found != nullptr ? found : make(Kind::Undefined);
  return napi_ok;
}

napi_status napi_set_named_property(napi_env, napi_value object,
                                    const char* name, napi_value value) {
  REFUSE_WHILE_PENDING();
  if (!is_object(as_value(object))) return napi_object_expected;
  set_property(as_value(object), name, as_value(value));
  return napi_ok;
}

// `length` may be `NAPI_AUTO_LENGTH` for a zero-terminated name, and a null name gives an empty
// one. `data` is stored as a bare pointer, so what it points to must outlive the function.
napi_status napi_create_function(napi_env, const char* name, size_t length,
                                 napi_callback callback, void* data,
                                 napi_value* result) {
  if (callback == nullptr || result == nullptr) return napi_invalid_arg;
  Value* function = make(Kind::Function);
  function->callback = callback;
  function->data = data;
  const std::string text = name == nullptr ? ""
                           : length == NAPI_AUTO_LENGTH
                               ? std::string(name)
                               : std::string(name, length);
  set_property(function, "name", make_string(text));
  *result = function;
  return napi_ok;
}

napi_status napi_create_object(napi_env, napi_value* result) {
  *result = make(Kind::Object);
  return napi_ok;
}

// Takes plain values and methods; accessors are refused because `Value` has nowhere to keep them,
// and the attributes are not looked at. Descriptors are applied in order, so those before a
// refused one stay defined.
napi_status napi_define_properties(napi_env, napi_value object, size_t count,
                                   const napi_property_descriptor* properties) {
  REFUSE_WHILE_PENDING();
  if (!is_object(as_value(object))) return napi_object_expected;
  for (std::size_t i = 0; i < count; ++i) {
    const napi_property_descriptor& descriptor = properties[i];
    if (descriptor.utf8name == nullptr || descriptor.getter != nullptr ||
        descriptor.setter != nullptr) {
      return napi_invalid_arg;
    }
    Value* value = as_value(descriptor.value);
    if (descriptor.method != nullptr) {
      napi_value function = nullptr;
      // The status needs no check: the method was just found non-null and the result pointer is a
      // local, which are the only things this call refuses.
      napi_create_function(env, descriptor.utf8name, NAPI_AUTO_LENGTH,
                           descriptor.method, descriptor.data, &function);
      value = as_value(function);
    }
    if (value == nullptr) return napi_invalid_arg;
    set_property(as_value(object), descriptor.utf8name, value);
  }
  return napi_ok;
}

// On entry `argc` is the room in `argv`, on return the number of arguments actually passed. With
// room for three and two passed, the third slot becomes undefined and `argc` becomes 2. With more
// passed than there is room for, the extra ones are not written, but `argc` still counts them.
napi_status napi_get_cb_info(napi_env, napi_callback_info info, size_t* argc,
                             napi_value* argv, napi_value* this_arg,
                             void** data) {
  auto* call_info = static_cast<CallInfo*>(info);
  if (argc != nullptr) {
    for (std::size_t i = 0; i < *argc; ++i) {
      argv[i] = i < call_info->args.size() ? call_info->args[i]
                                           : make(Kind::Undefined);
    }
    *argc = call_info->args.size();
  }
  if (this_arg != nullptr) *this_arg = call_info->receiver;
  if (data != nullptr) *data = call_info->data;
  return napi_ok;
}

// When the callee throws, the status is `napi_pending_exception`, `result` is untouched and the
// exception stays pending for the calling library to clear or to pass on by returning.
napi_status napi_call_function(napi_env, napi_value receiver,
                               napi_value function, size_t argc,
                               const napi_value* argv, napi_value* result) {
  REFUSE_WHILE_PENDING();
  std::vector<Value*> args;
  for (std::size_t i = 0; i < argc; ++i) args.push_back(as_value(argv[i]));
  Value* returned = nullptr;
  const napi_status status =
      call(as_value(function), as_value(receiver), std::move(args), &returned);
  if (status == napi_ok && result != nullptr) *result = returned;
  return status;
}

// Only creates the error; nothing is thrown until it goes to `napi_throw`. The code may be null,
// but if given must be a string, like the message.
napi_status napi_create_error(napi_env, napi_value code, napi_value message,
                              napi_value* result) {
  if (as_value(message)->kind != Kind::String) return napi_string_expected;
  if (code != nullptr && as_value(code)->kind != Kind::String)
    return napi_string_expected;
  *result = make_error(as_value(code), as_value(message));
  return napi_ok;
}

napi_status napi_is_error(napi_env, napi_value value, bool* result) {
  *result = as_value(value)->is_error;
  return napi_ok;
}

// Nothing unwinds here: the native code runs on after this call and must return by itself. `call`
// then reports the exception to whoever started the callback.
napi_status napi_throw(napi_env, napi_value error) {
  REFUSE_WHILE_PENDING();
  pending = as_value(error);
  return napi_ok;
}

napi_status napi_throw_error(napi_env, const char* code, const char* message) {
  REFUSE_WHILE_PENDING();
  pending = make_error(code != nullptr ? make_string(code) : nullptr,
                       make_string(message));
  return napi_ok;
}

napi_status napi_is_exception_pending(napi_env, bool* result) {
  *result = pending != nullptr;
  return napi_ok;
}

// Empties the slot, after which the functions that refuse to start while an exception is pending
// work again. With nothing pending it gives undefined, not an error.
napi_status napi_get_and_clear_last_exception(napi_env, napi_value* result) {
  *result = pending != nullptr ? pending : make(Kind::Undefined);
  pending = nullptr;
  return napi_ok;
}

// References here carry no count: only an initial count of 1 is accepted, and one delete ends the
// reference.
napi_status napi_create_reference(napi_env, napi_value value, uint32_t count,
                                  napi_ref* result) {
  if (value == nullptr || count != 1) return napi_invalid_arg;
  // The empty braces initialise the base struct, which comes first in the aggregate.
  references.push_back(Reference{{}, as_value(value)});
  ++live_references;
  *result = &references.back();
  return napi_ok;
}

napi_status napi_get_reference_value(napi_env, napi_ref reference,
                                     napi_value* result) {
  *result = static_cast<Reference*>(reference)->value;
  return napi_ok;
}

napi_status napi_delete_reference(napi_env, napi_ref reference) {
  auto* held = static_cast<Reference*>(reference);
  // Aborts the run instead of returning a status, so a library that ignores the result cannot hide
  // a double delete.
  if (held->value == nullptr) host_failure("a reference deleted twice");
  held->value = nullptr;
  --live_references;
  return napi_ok;
}

// The mailboxes of the hand-over library tie themselves to the environment
// with clean-up hooks, kept here as a host keeps them (this host never tears
// its one environment down). It has no event loop to deliver a thread-safe
// function's calls on, so it refuses to make one, as a host without the
// feature would: the main thread then does not serve.
napi_status napi_add_env_cleanup_hook(node_api_basic_env, napi_cleanup_hook fun,
                                      void* arg) {
  cleanup_hooks.emplace_back(fun, arg);
  return napi_ok;
}

napi_status napi_remove_env_cleanup_hook(node_api_basic_env,
                                         napi_cleanup_hook fun, void* arg) {
  // A hook is identified by function and argument together, since the same function may be
  // registered for several objects.
  const auto found = std::find(cleanup_hooks.begin(), cleanup_hooks.end(),
                               std::pair{fun, arg});
  if (found == cleanup_hooks.end()) return napi_invalid_arg;
  cleanup_hooks.erase(found);
  return napi_ok;
}

napi_status napi_create_threadsafe_function(napi_env, napi_value, napi_value,
                                            napi_value, size_t, size_t, void*,
                                            napi_finalize, void*,
                                            napi_threadsafe_function_call_js,
                                            napi_threadsafe_function*) {
  return napi_generic_failure;
}

// No thread-safe function can exist in this host, so a handle passed to this function or to the
// two after it cannot be a valid one.
napi_status napi_unref_threadsafe_function(node_api_basic_env,
                                           napi_threadsafe_function) {
  return napi_invalid_arg;
}

napi_status napi_call_threadsafe_function(napi_threadsafe_function, void*,
                                          napi_threadsafe_function_call_mode) {
  return napi_invalid_arg;
}

napi_status napi_release_threadsafe_function(
    napi_threadsafe_function, napi_threadsafe_function_release_mode) {
  return napi_invalid_arg;
}

}  // extern "C"

namespace {

using Register = napi_value (*)(napi_env, napi_value);

Value* load(const char* file) {
  // `RTLD_NOW` resolves the functions the library imports at once, so one the host does not define
  // is reported here and not at some later call. The host's own functions have to be in its
  // dynamic symbol table for this to work. `RTLD_LOCAL` keeps the symbols of the two libraries in
  // the errors case apart.
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) host_failure(std::string("dlopen: ") + dlerror());
  libraries.push_back(library);
  auto entry =
      reinterpret_cast<Register>(dlsym(library, "napi_register_module_v1"));
  if (entry == nullptr) host_failure("no napi_register_module_v1");
  Value* exports = make(Kind::Object);
  napi_value returned = entry(env, exports);
  if (pending != nullptr) host_failure("registration threw");
  // Registration may return null, which means the object it was given is kept, or that same
  // object. Another one is refused, because the callers read `exports`.
  if (returned != nullptr && returned != exports)
    host_failure("registration gave another exports object");
  return exports;
}

// Stops the run when the name is missing or not a function, so the cases can call the result
// without checking it.
Value* exported(Value* exports, const char* name) {
  Value* function = property(exports, name);
  if (function == nullptr || function->kind != Kind::Function) {
    host_failure(std::string("no function ") + name);
  }
  return function;
}

std::string json_of(Value* value) {
  std::string out;
  if (!stringify(value, out)) host_failure("an outcome that has no JSON form");
  return out;
}

// What one call did: {"returned": type} or {"thrown": ..., "code": ..., ...}.
Value* outcome(Value* function, std::vector<Value*> args,
               const Value* own_throw = nullptr) {
  // Starts with an undefined receiver and must be entered with nothing pending. It leaves nothing
  // pending either, which is what lets the cases run one after another.
  Value* result = make(Kind::Object);
  Value* returned = nullptr;
  const napi_status status =
      call(function, make(Kind::Undefined), std::move(args), &returned);
  if (status == napi_ok) {
    // A record (the hand-over's failed start) is shown by its fields.
    const bool record = returned->kind == Kind::Object;
    set_property(result, "returned",
                 make_string(returned->kind == Kind::Undefined ? "undefined"
                             : record                          ? "record"
                                                               : "value"));
    // The names are read in a fixed order and absent ones are skipped, so the row does not depend
    // on the order in which the library set them.
    for (const char* name : {"code", "errno", "syscall", "description"}) {
      if (Value* field = record ? property(returned, name) : nullptr;
          field != nullptr)
        set_property(result, name, field);
    }
    return result;
  }
  napi_value thrown = nullptr;
  // The callers pass real functions, so a failed status means an exception is pending; taking it
  // here also clears it for the next call.
  napi_get_and_clear_last_exception(env, &thrown);
  Value* error = as_value(thrown);
  if (own_throw != nullptr) {
    Value* same = make(Kind::Boolean);
    // Compares addresses: the very object the callback threw must come back through the library,
    // not a copy or a new error with the same message.
    same->boolean = error == own_throw;
    set_property(result, "sameObject", same);
    return result;
  }
  set_property(result, "thrown",
               make_string(error->is_error ? "Error" : "value"));
  for (const char* name : {"code", "message", "errno", "syscall"}) {
    if (Value* field = property(error, name); field != nullptr)
      set_property(result, name, field);
  }
  return result;
}

Value* strings(const std::vector<std::string>& texts) {
  std::vector<Value*> elements;
  elements.reserve(texts.size());
  std::transform(texts.begin(), texts.end(), std::back_inserter(elements),
                 [](const std::string& text) { return make_string(text); });
  return make_array(elements);
}

// The descriptor must be open: on failure `fcntl` gives -1, which has every bit set and would read
// as true.
bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

int load_case(const char* file) {
  Value* exports = load(file);
  std::vector<Value*> names;
  std::vector<Value*> types;
  // The two lists are filled together, so the name and the type at the same index belong to one
  // export, in the order they were defined.
  for (const auto& [name, value] : exports->properties) {
    names.push_back(make_string(name));
    types.push_back(
        make_string(value->kind == Kind::Function ? "function" : "other"));
  }
  Value* report = make(Kind::Object);
  set_property(report, "exports", make_array(names));
  set_property(report, "types", make_array(types));
  std::printf("%s\n", json_of(report).c_str());
  return 0;
}

int errors_case(const char* main_file, const char* handover_file) {
  Value* native = load(main_file);
  Value* execvp = exported(native, "execvp");
  Value* keep = exported(native, "doNotCloseOnExit");
  Value* handover = exported(load(handover_file), "handover");

  Value* own = make_error(nullptr, make_string("from toJSON"));
  Value* thrower = make(Kind::Function);
  // Without captures the lambda converts to a plain `napi_callback`; the error to throw comes
  // through `data` instead.
  thrower->callback = [](napi_env, napi_callback_info info) -> napi_value {
    napi_throw(env, static_cast<Value*>(static_cast<CallInfo*>(info)->data));
    return nullptr;
  };
  thrower->data = own;
  Value* with_to_json = make(Kind::Object);
  set_property(with_to_json, "toJSON", thrower);
  Value* plain = make(Kind::Object);
  set_property(plain, "a", make_number(1));

  // Opened with close-on-exec set, so that the later row can show whether the library's call
  // changed the flag.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) host_failure("cannot open /dev/null");
  const bool before = close_on_exec(fd);

  // Each row is one call, keyed by its description. The exec calls are meant to fail: one that
  // succeeded would replace this process before the report is printed.
  Value* rows = make(Kind::Object);
  set_property(rows, "execvp: file not a string",
               outcome(execvp, {make_number(42), make_array({})}));
  set_property(rows, "execvp: args not an array",
               outcome(execvp, {make_string("sh"), make_string("sh")}));
  set_property(rows, "execvp: element an object",
               outcome(execvp, {make_string("sh"), make_array({plain})}));
  set_property(
      rows, "execvp: zero byte",
      outcome(execvp, {make_string(std::string("s\0h", 3)), strings({"sh"})}));
  set_property(rows, "execvp: no such program",
               outcome(execvp, {make_string("exec-handoff-no-such-program"),
                                strings({"x"})}));
  set_property(
      rows, "execvp: not executable",
      outcome(execvp, {make_string("/etc/passwd"), strings({"passwd"})}));
  set_property(
      rows, "execvp: toJSON throws",
      outcome(execvp, {make_string("sh"), make_array({with_to_json})}, own));
  set_property(rows, "doNotCloseOnExit: a string",
               outcome(keep, {make_string("1")}));
  set_property(rows, "doNotCloseOnExit: not an integer",
               outcome(keep, {make_number(3.5)}));
  set_property(rows, "doNotCloseOnExit: negative",
               outcome(keep, {make_number(-1)}));
  Value* kept = outcome(keep, {make_number(fd)});
  Value* flag = make(Kind::Boolean);
  flag->boolean = before;
  set_property(kept, "before", flag);
  // A new value, not the old one changed: `kept` holds pointers, so reusing the first flag would
  // alter "before" as well.
  flag = make(Kind::Boolean);
  flag->boolean = close_on_exec(fd);
  set_property(kept, "after", flag);
  set_property(rows, "doNotCloseOnExit: an open descriptor", kept);
  // Closed only now, so the next row passes a number that was valid a moment ago and refers to
  // nothing open.
  close(fd);
  set_property(rows, "doNotCloseOnExit: a closed descriptor",
               outcome(keep, {make_number(fd)}));
  set_property(
      rows, "handover: no such program",
      outcome(handover, {make_string("exec-handoff-no-such-program"),
                         strings({"x"}), strings({"PATH=/nonexistent"}),
                         make(Kind::Undefined), make_array({}), make_number(0),
                         make_number(0), make(Kind::Undefined), make_array({}),
                         make_number(-1), make_array({}), make_array({})}));
  set_property(
      rows, "handover: no such directory",
      outcome(
          handover,
          {make_string("sh"), strings({"sh"}), strings({"PATH=/bin"}),
           make_string("/exec-handoff-no-such-directory"), make_array({}),
           make_number(0), make_number(0), make(Kind::Undefined),
           make_array({}), make_number(-1), make_array({}), make_array({})}));
  // Checked after the last row and before printing, so a leak on one of the failing paths ends the
  // run with status 2 and no report.
  if (live_references != 0) host_failure("a reference was never deleted");
  std::printf("%s\n", json_of(rows).c_str());
  return 0;
}

// argv for sh -c that reports its pid, a word and its argument count.
std::vector<std::string> report_argv(const char* word, std::size_t total) {
  // The fourth word becomes $0, so $# counts only what follows it. A total of 4 prints 0, and
  // 150,000 prints 149,996. The total must be at least 4, or `resize` would cut off the script
  // itself.
  std::vector<std::string> argv{
      "sh", "-c", std::string("echo \"pid $$ ") + word + " $#\"", "sh"};
  argv.resize(total, "x");
  return argv;
}

void exec(Value* native, std::size_t total, const char* word) {
  // Written before the exec, which keeps the process id, so it can be compared with the $$ that
  // the shell prints.
  std::fprintf(stderr, "pid %d\n", static_cast<int>(getpid()));
  // Descriptor 1 must survive the exec, or the shell's echo would have nowhere to go.
  Value* returned =
      outcome(exported(native, "doNotCloseOnExit"), {make_number(1)});
  if (property(returned, "thrown") != nullptr)
    host_failure("doNotCloseOnExit(1) threw");
  // Control comes back here only if the exec failed; the outcome printed then says why.
  Value* failed =
      outcome(exported(native, "execvp"),
              {make_string("sh"), strings(report_argv(word, total))});
  std::printf("%s\n", json_of(failed).c_str());
}

int exec_case(const char* file) {
  exec(load(file), 4, "exec");
  // Reached only when the process was not replaced, so it reports failure although the host itself
  // worked.
  return 1;
}

// A thread's stack is all musl gives it (128 KiB by default, 1 MiB here):
// the library and the C library's execvp must not put the argument vector
// there.
int exec_thread_case(const char* file) {
  // Loaded on the main thread, so only the exec itself runs on the small stack.
  Value* native = load(file);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 1 << 20 is 1,048,576 bytes. With 8-byte pointers, the vector for 150,000 arguments alone takes
  // 1,200,000 bytes, so a copy of it on this stack could not fit.
  if (pthread_attr_setstacksize(&attributes, std::size_t{1} << 20) != 0)
    host_failure("pthread_attr_setstacksize");
  pthread_t thread;
  auto body = [](void* data) -> void* {
    exec(static_cast<Value*>(data), 150'000, "thread");
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, body, native) != 0)
    host_failure("pthread_create");
  // Keeps the main thread from ending the process while the other one works, and from touching the
  // host's unlocked state meanwhile. A successful exec ends both threads, so the join returns only
  // after a failure.
  pthread_join(thread, nullptr);
  return 1;
}

int handover_case(const char* file) {
  Value* handover = exported(load(file), "handover");
  std::fprintf(stderr, "pid %d\n", static_cast<int>(getpid()));
  // The script prints $WORD, which is set only in the environment passed here, so the output shows
  // that the shell got that list. As with exec, the call returns only on failure.
  Value* failed = outcome(
      handover,
      {make_string("sh"),
       strings({"sh", "-c", "echo \"pid $$ handover $WORD\""}),
       strings({"PATH=/usr/bin:/bin", "WORD=own-environment"}),
       make(Kind::Undefined), make_array({make_number(1)}), make_number(0),
       make_number(0), make(Kind::Undefined), make_array({}), make_number(-1),
       make_array({}), make_array({})});
  std::printf("%s\n", json_of(failed).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With fewer than two arguments the scenario is empty and matches nothing, so control falls
  // through to the usage message, as it does for `errors` given a single file.
  const std::string scenario = argc > 2 ? argv[1] : "";
  if (scenario == "load") return load_case(argv[2]);
  if (scenario == "errors" && argc > 3) return errors_case(argv[2], argv[3]);
  if (scenario == "exec") return exec_case(argv[2]);
  if (scenario == "exec-thread") return exec_thread_case(argv[2]);
  if (scenario == "handover") return handover_case(argv[2]);
  host_failure(
      "usage: minimal_host load|errors|exec|exec-thread|handover FILE.node "
      "[HANDOVER.node]");
}
