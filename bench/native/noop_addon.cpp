// Baselines of a native call from JavaScript. `noop` does nothing at all:
// the cost of crossing into a Node-API callback and back. `readInt32` does
// the least a binding that takes a descriptor must do: fetch one argument,
// read it as a number and return undefined. `rawPair` adds the bare fcntl
// pair to that, with no error path worth the name: the cheapest
// hand-written binding, issuing its system calls from inside Node.
// `readStrings` reads every element of an array of strings the way the
// module must (the element, then its length, then its bytes) into one
// reused buffer: the Node-API floor of argument conversion.
#include <fcntl.h>
#include <node_api.h>

#include <cstdint>
#include <vector>

namespace {

napi_value noop(napi_env, napi_callback_info) { return nullptr; }

napi_value read_int32(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument = nullptr;
  if (napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr) !=
      napi_ok) {
    return nullptr;
  }
  double number = 0;
  if (napi_get_value_double(env, argument, &number) != napi_ok) return nullptr;
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return nullptr;
  return undefined;
}

napi_value raw_pair(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument = nullptr;
  if (napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr) !=
      napi_ok) {
    return nullptr;
  }
  int32_t fd = -1;
  if (napi_get_value_int32(env, argument, &fd) != napi_ok) return nullptr;
  if (fcntl(fd, F_GETFD) == -1 || fcntl(fd, F_SETFD, 0) == -1) {
    napi_throw_error(env, nullptr, "rawPair: fcntl failed");
    return nullptr;
  }
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return nullptr;
  return undefined;
}

napi_value read_strings(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value array = nullptr;
  if (napi_get_cb_info(env, info, &argc, &array, nullptr, nullptr) != napi_ok) {
    return nullptr;
  }
  uint32_t length = 0;
  if (napi_get_array_length(env, array, &length) != napi_ok) return nullptr;
  static thread_local std::vector<char> buffer(64);
  for (uint32_t index = 0; index < length; ++index) {
    napi_value element = nullptr;
    size_t size = 0;
    if (napi_get_element(env, array, index, &element) != napi_ok ||
        napi_get_value_string_utf8(env, element, nullptr, 0, &size) != napi_ok) {
      return nullptr;
    }
    if (buffer.size() < size + 1) buffer.resize(size + 1);
    if (napi_get_value_string_utf8(env, element, buffer.data(), size + 1,
                                   &size) != napi_ok) {
      return nullptr;
    }
  }
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return nullptr;
  return undefined;
}

napi_value init(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"noop", nullptr, noop, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"readInt32", nullptr, read_int32, nullptr, nullptr, nullptr,
       napi_default, nullptr},
      {"rawPair", nullptr, raw_pair, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"readStrings", nullptr, read_strings, nullptr, nullptr, nullptr,
       napi_default, nullptr},
  };
  if (napi_define_properties(env, exports, 4, properties) != napi_ok) {
    napi_throw_error(env, nullptr, "bench_noop: could not define exports");
  }
  return exports;
}

}  // namespace

NAPI_MODULE_INIT() { return init(env, exports); }
