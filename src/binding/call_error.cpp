#include "call_error.hpp"

#include <array>
#include <iterator>

namespace exec_handoff {

namespace {

// Indexed by the status value: status_codes.def lists them in order.
constexpr std::string_view status_names[] = {
#define STATUS_CODE(name, napi) #name,
#include "status_codes.def"
#undef STATUS_CODE
};
constexpr std::size_t status_count = std::size(status_names);

// A name's index is its status only while the list keeps napi_status order.
constexpr bool listed_in_status_order() {
  constexpr napi_status listed[] = {
#define STATUS_CODE(name, napi) napi,
#include "status_codes.def"
#undef STATUS_CODE
  };
  for (std::size_t at = 0; at < std::size(listed); ++at) {
    if (static_cast<std::size_t>(listed[at]) != at) return false;
  }
  return true;
}
static_assert(listed_in_status_order());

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
  return value < status_count ? static_cast<StatusCode>(value)
                              : StatusCode::Unknown;
}

ValueKind value_kind_of(napi_valuetype type) noexcept {
  const auto value = static_cast<std::uint32_t>(type);
  return value < kind_names.size() ? static_cast<ValueKind>(value)
                                   : ValueKind::Unknown;
}

std::string_view printable_name(StatusCode code) noexcept {
  const auto value = static_cast<std::uint32_t>(code);
  return value < status_count ? status_names[value] : unknown_name;
}

std::string_view printable_name(ValueKind kind) noexcept {
  const auto value = static_cast<std::uint32_t>(kind);
  return value < kind_names.size() ? kind_names[value] : unknown_name;
}

}  // namespace exec_handoff
