// Splits an addon's load into the dynamic loader's part and Node's: map(file)
// dlopens the file as Node does (RTLD_LAZY) and keeps it mapped, returning
// the nanoseconds that took, so that Node's own dlopen of the same file
// afterwards finds it mapped and costs only its registration. Written in C,
// so that loading this helper maps no C++ runtime that the measured library
// would otherwise map itself.
#include <dlfcn.h>
#include <node_api.h>
#include <stdint.h>
#include <time.h>

static int64_t now_ns(void) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return (int64_t)at.tv_sec * 1000000000 + at.tv_nsec;
}

static napi_value map(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument = NULL;
  char file[4096];
  size_t length = 0;
  if (napi_get_cb_info(env, info, &argc, &argument, NULL, NULL) != napi_ok ||
      napi_get_value_string_utf8(env, argument, file, sizeof file, &length) != napi_ok) {
    return NULL;
  }
  int64_t start = now_ns();
  void *handle = dlopen(file, RTLD_LAZY);
  int64_t taken = now_ns() - start;
  if (handle == NULL) {
    napi_throw_error(env, NULL, dlerror());
    return NULL;
  }
  napi_value result = NULL;
  if (napi_create_int64(env, taken, &result) != napi_ok) return NULL;
  return result;
}

NAPI_MODULE_INIT() {
  napi_value function = NULL;
  if (napi_create_function(env, "map", NAPI_AUTO_LENGTH, map, NULL, &function) != napi_ok ||
      napi_set_named_property(env, exports, "map", function) != napi_ok) {
    return NULL;
  }
  return exports;
}
