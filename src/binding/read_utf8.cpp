#include "read_utf8.hpp"

#include "propagate.hpp"
#include "utf8.hpp"

namespace exec_handoff {

Result<std::string> read_utf8(napi_env env, napi_value value) {
  std::size_t length = 0;
  RETURN_IF_NAPI_FAILED(
      napi_get_value_string_utf8(env, value, nullptr, 0, &length), "");
  // std::string keeps room for a terminator past size(), so a string of
  // `length` bytes is the buffer of length + 1 bytes the host writes into.
  std::string bytes(length, '\0');
  std::size_t count = 0;
  RETURN_IF_NAPI_FAILED(
      napi_get_value_string_utf8(env, value, bytes.data(), length + 1, &count),
      "");
  bytes.resize(count);
  if (const auto fault = find_utf8_fault(bytes)) {
    return fail(StatusCode::InvalidArg,
                "Failed to read utf8 string, " + describe_utf8_fault(*fault));
  }
  return bytes;
}

}  // namespace exec_handoff
