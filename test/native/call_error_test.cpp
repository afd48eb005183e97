#include "../../src/binding/call_error.hpp"

#include <gtest/gtest.h>

namespace exec_handoff {
namespace {

// Every listed status through the module's own mapping: a name table out of
// step with the list fails here, as does a list that stops short of the 23
// statuses of the header the module is built against. napi_cannot_run_js is
// newer than the module's table and stands for every status it does not
// know.
TEST(StatusCode, EveryStatusOfTheHeaderHasItsPrintableName) {
  const struct {
    napi_status status;
    const char* name;
  } rows[] = {
#define STATUS_CODE(name, napi) {napi, #name},
#include "../../src/binding/status_codes.def"
#undef STATUS_CODE
  };
  EXPECT_EQ(std::size(rows), 23u);
  EXPECT_EQ(static_cast<int>(StatusCode::NoExternalBuffersAllowed), 22);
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
