#include "call_error.hpp"

#include <array>

namespace exec_handoff {

namespace {

// Indexed by the status value; the order is the napi_status order.
constexpr std::array<std::string_view, 23> status_names = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// Indexed by the value type; the order is the napi_valuetype order.
constexpr std::array<std::string_view, 9> kind_names = {
    "Undefined", "Null",   "Boolean",  "Number",   "String",
    "Symbol",    "Object", "Function", "External",
};

constexpr std::string_view unknown_name = "Unknown";

}  // namespace

StatusCode status_code_of(napi_status status) noexcept {
  // napi_status is an unscoped enum whose underlying type the compiler picks;
  // compare as unsigned so that a negative value from a misbehaving host also
  // lands in Unknown.
  const auto value = static_cast<std::uint32_t>(status);
  return value < status_names.size() ? static_cast<StatusCode>(value)
                                     : StatusCode::Unknown;
}

ValueKind value_kind_of(napi_valuetype type) noexcept {
  const auto value = static_cast<std::uint32_t>(type);
  return value < kind_names.size() ? static_cast<ValueKind>(value)
                                   : ValueKind::Unknown;
}

std::string_view printable_name(StatusCode code) noexcept {
  const auto value = static_cast<std::uint32_t>(code);
  return value < status_names.size() ? status_names[value] : unknown_name;
}

std::string_view printable_name(ValueKind kind) noexcept {
  const auto value = static_cast<std::uint32_t>(kind);
  return value < kind_names.size() ? kind_names[value] : unknown_name;
}

}  // namespace exec_handoff
