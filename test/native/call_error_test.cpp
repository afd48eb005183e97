#include "../../src/binding/call_error.hpp"

#include <gtest/gtest.h>

namespace exec_handoff {
namespace {

// The statuses as the host's header names them, so that a name or a number
// that differs from the header fails here. napi_cannot_run_js is newer than
// the module's table and stands for every status it does not know.
TEST(StatusCode, EveryStatusOfTheHeaderHasItsPrintableName) {
  const struct {
    napi_status status;
    const char* name;
  } rows[] = {
      {napi_ok, "Ok"},
      {napi_invalid_arg, "InvalidArg"},
      {napi_object_expected, "ObjectExpected"},
      {napi_string_expected, "StringExpected"},
      {napi_name_expected, "NameExpected"},
      {napi_function_expected, "FunctionExpected"},
      {napi_number_expected, "NumberExpected"},
      {napi_boolean_expected, "BooleanExpected"},
      {napi_array_expected, "ArrayExpected"},
      {napi_generic_failure, "GenericFailure"},
      {napi_pending_exception, "PendingException"},
      {napi_cancelled, "Cancelled"},
      {napi_escape_called_twice, "EscapeCalledTwice"},
      {napi_handle_scope_mismatch, "HandleScopeMismatch"},
      {napi_callback_scope_mismatch, "CallbackScopeMismatch"},
      {napi_queue_full, "QueueFull"},
      {napi_closing, "Closing"},
      {napi_bigint_expected, "BigintExpected"},
      {napi_date_expected, "DateExpected"},
      {napi_arraybuffer_expected, "ArrayBufferExpected"},
      {napi_detachable_arraybuffer_expected, "DetachableArraybufferExpected"},
      {napi_would_deadlock, "WouldDeadlock"},
      {napi_no_external_buffers_allowed, "NoExternalBuffersAllowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const StatusCode code = status_code_of(row.status);
    EXPECT_EQ(printable_name(code), row.name);
    // The module's code is the host's number, not a numbering of its own.
    EXPECT_EQ(static_cast<int>(code), static_cast<int>(row.status));
  }
  // Numbers, not napi_status variables: a value outside the enumeration
  // must never be loaded from one (the sanitizer build checks that).
  for (const int unknown : {static_cast<int>(napi_cannot_run_js), 1024, -1}) {
    SCOPED_TRACE(unknown);
    const StatusCode code = status_code_of(static_cast<napi_status>(unknown));
    EXPECT_EQ(code, StatusCode::Unknown);
    EXPECT_EQ(printable_name(code), "Unknown");
  }
}

// napi_bigint is newer than the module's kinds and stands for any it does
// not know.
TEST(ValueKind, EveryTypeOfTheHeaderHasItsPrintableName) {
  // Numbers, as for the statuses above.
  const struct {
    int type;
    const char* name;
  } rows[] = {
      {napi_undefined, "Undefined"}, {napi_null, "Null"},
      {napi_boolean, "Boolean"},     {napi_number, "Number"},
      {napi_string, "String"},       {napi_symbol, "Symbol"},
      {napi_object, "Object"},       {napi_function, "Function"},
      {napi_external, "External"},   {napi_bigint, "Unknown"},
      {napi_bigint + 1, "Unknown"},  {-1, "Unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(
        printable_name(value_kind_of(static_cast<napi_valuetype>(row.type))),
        row.name);
  }
}

TEST(CallError, MovingTransfersTheHeldExceptionAndReason) {
  auto* fake_reference = reinterpret_cast<napi_ref>(0x1234);
  CallError original =
      CallError::holding(fake_reference, std::string("a\0b", 3));
  CallError moved = std::move(original);
  EXPECT_EQ(moved.status(), StatusCode::GenericFailure);
  EXPECT_EQ(moved.reason(), std::string("a\0b", 3));
  EXPECT_EQ(moved.held_exception(), fake_reference);
  EXPECT_EQ(original.held_exception(), nullptr);  // NOLINT: checking moved-from
  EXPECT_EQ(moved.release_held_exception(), fake_reference);
  EXPECT_EQ(moved.held_exception(), nullptr);
}

}  // namespace
}  // namespace exec_handoff
