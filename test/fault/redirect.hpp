// Test build only: renames the module's Node-API calls to the injector's
// wrappers. Included by src/binding/napi.hpp after <node_api.h>, so the
// host's declarations are untouched and only the module's call sites change.
#pragma once

#define FAULT_FN(name, params, args) napi_status fault_##name params;
#define FAULT_FN_STRING_READ FAULT_FN
#include "napi_functions.def"
#undef FAULT_FN_STRING_READ
#undef FAULT_FN

// clang-format off: one rename a line, as the injector test reads them.
#define napi_call_function fault_napi_call_function
#define napi_coerce_to_string fault_napi_coerce_to_string
#define napi_create_error fault_napi_create_error
#define napi_create_function fault_napi_create_function
#define napi_create_reference fault_napi_create_reference
#define napi_create_string_utf8 fault_napi_create_string_utf8
#define napi_define_properties fault_napi_define_properties
#define napi_delete_reference fault_napi_delete_reference
#define napi_get_and_clear_last_exception fault_napi_get_and_clear_last_exception
#define napi_get_array_length fault_napi_get_array_length
#define napi_get_cb_info fault_napi_get_cb_info
#define napi_get_element fault_napi_get_element
#define napi_get_global fault_napi_get_global
#define napi_get_named_property fault_napi_get_named_property
#define napi_get_reference_value fault_napi_get_reference_value
#define napi_get_undefined fault_napi_get_undefined
#define napi_get_value_double fault_napi_get_value_double
#define napi_get_value_string_utf8 fault_napi_get_value_string_utf8
#define napi_is_array fault_napi_is_array
#define napi_is_error fault_napi_is_error
#define napi_is_exception_pending fault_napi_is_exception_pending
#define napi_throw fault_napi_throw
#define napi_throw_error fault_napi_throw_error
#define napi_typeof fault_napi_typeof
// clang-format on
