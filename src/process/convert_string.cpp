#include "convert_string.hpp"

#include <cstring>

namespace exec_handoff {

Result<CString> convert_string(std::string text) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    // Release the buffer before the error's own allocation.
    std::string().swap(text);
    return fail(StatusCode::GenericFailure, "Invalid string");
  }
  return CString(std::move(text));
}

}  // namespace exec_handoff
