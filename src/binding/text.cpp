#include "text.hpp"

#include <algorithm>

#include "array.hpp"
#include "describe_value.hpp"

namespace exec_handoff {

namespace {

enum class ReadStep { LengthQuery, ContentRead };

CallError conversion_failure(napi_env env, napi_value value, napi_status status,
                             ReadStep step) {
  auto rendering = describe_value(env, value);
  if (!rendering) return std::move(rendering.error());
  std::string reason = step == ReadStep::LengthQuery
                           ? "Failed to convert JavaScript value `"
                           : "Failed to convert napi `";
  reason += *rendering;
  reason += "` into native type `std::string`";
  return CallError(status, std::move(reason));
}

// An array's length comes from the script and may be up to 2^32 - 1 for a
// sparse array that fails at its first hole; reserve only what a real
// argument list needs up front and let larger lists grow. 2^18 covers every
// list the kernel takes under the default 8 MiB stack limit (a quarter of it
// for strings and pointers), so those are never moved while being read.
constexpr std::uint32_t reserve_limit = 1u << 18;

// Reads straight into `text`, the storage the bytes are passed from later:
// one allocation of length + 1 bytes (none for a short text) that the host
// writes into, terminator included, with nothing filled in first.
Done read_text_into(napi_env env, napi_value value, Text& text) {
  std::size_t length = 0;
  if (const napi_status status =
          napi_get_value_string_utf8(env, value, nullptr, 0, &length);
      status != napi_ok) {
    return std::unexpected(
        conversion_failure(env, value, status, ReadStep::LengthQuery));
  }
  // Kept as a number: a host may answer a status outside the enumeration,
  // and this one passes through memory.
  int read = napi_ok;
  // The room handed out is length + 1 bytes: the host's terminator lands
  // where the string keeps its own.
  text.resize_and_overwrite(length, [&](char* room, std::size_t size) noexcept {
    std::size_t count = 0;
    read = napi_get_value_string_utf8(env, value, room, size + 1, &count);
    return read == napi_ok ? count : 0;
  });
  if (read != napi_ok) {
    // Released before the description runs JavaScript.
    Text().swap(text);
    return std::unexpected(conversion_failure(
        env, value, static_cast<napi_status>(read), ReadStep::ContentRead));
  }
  return {};
}

}  // namespace

Result<Text> text_from_value(napi_env env, napi_value value) {
  Text text;
  if (auto read = read_text_into(env, value, text); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return text;
}

Result<TextList> text_list_from_value(napi_env env, napi_value value) {
  auto length = array_length(env, value);
  if (!length) return std::unexpected(std::move(length.error()));
  TextList list;
  list.reserve(std::min(*length, reserve_limit));
  for (std::uint32_t index = 0; index < *length; ++index) {
    auto element = array_element(env, value, index);
    if (!element) return std::unexpected(std::move(element.error()));
    // Each element is read in place at the end of the list.
    if (auto read = read_text_into(env, *element, list.emplace_back()); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return list;
}

}  // namespace exec_handoff
