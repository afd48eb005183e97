/* The least a C binding must do to hand `file` and `args` to execvp: fetch
 * the two arguments, read each string with the same two Node-API reads the
 * module makes (its length, then its bytes into storage that lives until
 * the exec), check it for a zero byte, and build the pointer vector closed by
 * NULL. The storage is one growing block for all the texts, the cheapest
 * there is (no allocation per string). Instead of the exec it frees
 * everything and returns undefined. A failed read just throws. */
#include <node_api.h>
#include <stdlib.h>
#include <string.h>

struct block {
  char* bytes;
  size_t used;
  size_t capacity;
};

/* Appends the string and its terminator; gives its offset, or -1. */
static long append_string(napi_env env, napi_value value, struct block* to) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, NULL, 0, &length) != napi_ok) {
    return -1;
  }
  if (to->capacity - to->used < length + 1) {
    size_t capacity = to->capacity * 2 + length + 1;
    char* grown = realloc(to->bytes, capacity);
    if (grown == NULL) return -1;
    to->bytes = grown;
    to->capacity = capacity;
  }
  char* text = to->bytes + to->used;
  size_t count = 0;
  if (napi_get_value_string_utf8(env, value, text, length + 1, &count) !=
          napi_ok ||
      memchr(text, 0, count) != NULL) {
    return -1;
  }
  const long offset = (long)to->used;
  to->used += count + 1;
  return offset;
}

static napi_value read_args(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2] = {NULL, NULL};
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok) {
    return NULL;
  }
  uint32_t length = 0;
  if (napi_get_array_length(env, argv[1], &length) != napi_ok) return NULL;
  struct block texts = {NULL, 0, 0};
  char** vector = malloc(((size_t)length + 1) * sizeof(char*));
  int failed = vector == NULL || append_string(env, argv[0], &texts) < 0;
  for (uint32_t index = 0; !failed && index < length; ++index) {
    napi_value element = NULL;
    long offset = -1;
    failed = napi_get_element(env, argv[1], index, &element) != napi_ok ||
             (offset = append_string(env, element, &texts)) < 0;
    /* An offset for now: the block may still move as it grows. */
    if (!failed) vector[index] = (char*)(size_t)offset;
  }
  if (!failed) {
    for (uint32_t index = 0; index < length; ++index) {
      vector[index] = texts.bytes + (size_t)vector[index];
    }
    vector[length] = NULL;
  }
  free(vector);
  free(texts.bytes);
  if (failed) {
    napi_throw_error(env, NULL, "readArgs: a read failed");
    return NULL;
  }
  napi_value undefined = NULL;
  if (napi_get_undefined(env, &undefined) != napi_ok) return NULL;
  return undefined;
}

NAPI_MODULE_INIT() {
  napi_value function = NULL;
  if (napi_create_function(env, "readArgs", NAPI_AUTO_LENGTH, read_args, NULL,
                           &function) != napi_ok ||
      napi_set_named_property(env, exports, "readArgs", function) != napi_ok) {
    napi_throw_error(env, NULL, "bench_c_floor: could not define readArgs");
  }
  return exports;
}
