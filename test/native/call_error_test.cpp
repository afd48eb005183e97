#include "../../src/binding/call_error.hpp"

#include <gtest/gtest.h>

namespace exec_handoff {
namespace {

TEST(StatusCode, EveryStatusHasItsPrintableName) {
  const struct {
    int status;
    const char* name;
  } rows[] = {
      {0, "Ok"},
      {1, "InvalidArg"},
      {2, "ObjectExpected"},
      {3, "StringExpected"},
      {4, "NameExpected"},
      {5, "FunctionExpected"},
      {6, "NumberExpected"},
      {7, "BooleanExpected"},
      {8, "ArrayExpected"},
      {9, "GenericFailure"},
      {10, "PendingException"},
      {11, "Cancelled"},
      {12, "EscapeCalledTwice"},
      {13, "HandleScopeMismatch"},
      {14, "CallbackScopeMismatch"},
      {15, "QueueFull"},
      {16, "Closing"},
      {17, "BigintExpected"},
      {18, "DateExpected"},
      {19, "ArrayBufferExpected"},
      {20, "DetachableArraybufferExpected"},
      {21, "WouldDeadlock"},
      {22, "NoExternalBuffersAllowed"},
      {23, "Unknown"},
      {1024, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    const StatusCode code =
        status_code_of(static_cast<napi_status>(row.status));
    EXPECT_EQ(printable_name(code), row.name);
    if (row.status >= 0 && row.status <= 22) {
      EXPECT_EQ(static_cast<int>(code), row.status);
    } else {
      EXPECT_EQ(code, StatusCode::Unknown);
    }
  }
}

TEST(ValueKind, BigIntAndNewerTypesPrintAsUnknown) {
  const struct {
    int type;
    const char* name;
  } rows[] = {
      {0, "Undefined"}, {1, "Null"},    {2, "Boolean"},  {3, "Number"},
      {4, "String"},    {5, "Symbol"},  {6, "Object"},   {7, "Function"},
      {8, "External"},  {9, "Unknown"}, {10, "Unknown"}, {-1, "Unknown"},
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
