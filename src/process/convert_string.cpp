#include "convert_string.hpp"

namespace exec_handoff {

Result<CString> convert_string(std::string text) {
  if (text.find('\0') != std::string::npos) {
    // Release the buffer before the error's own allocation.
    std::string().swap(text);
    return fail(StatusCode::GenericFailure, "Invalid string");
  }
  return CString(std::move(text));
}

}  // namespace exec_handoff
