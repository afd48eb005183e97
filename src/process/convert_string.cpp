#include "convert_string.hpp"

namespace exec_handoff {

// "Invalid string" fits the string's inline room: making the error
// allocates nothing.
std::unexpected<CallError> zero_byte_failure() {
  return fail(StatusCode::GenericFailure, "Invalid string");
}

Result<CString> convert_string(std::string text) {
  if (text.find('\0') != std::string::npos) {
    std::string().swap(text);
    return zero_byte_failure();
  }
  return CString(std::move(text));
}

}  // namespace exec_handoff
