#include "convert_string.hpp"

namespace exec_handoff {

namespace {

// "Invalid string" fits the string's inline room: making the error
// allocates nothing.
std::unexpected<CallError> holds_zero_byte() {
  return fail(StatusCode::GenericFailure, "Invalid string");
}

}  // namespace

Result<CString> convert_string(std::string text) {
  if (text.find('\0') != std::string::npos) {
    std::string().swap(text);
    return holds_zero_byte();
  }
  return CString(std::move(text));
}

Result<const char*> c_string_in_place(const std::string& text) {
  if (text.find('\0') != std::string::npos) return holds_zero_byte();
  return text.c_str();
}

}  // namespace exec_handoff
