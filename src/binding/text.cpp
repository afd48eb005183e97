#include "text.hpp"

#include <algorithm>

#include "array.hpp"
#include "describe_value.hpp"
#include "propagate.hpp"

namespace exec_handoff {

namespace {

enum class ReadStep { LengthQuery, ContentRead };

// Cold: only a failed read describes the value, and it may run JavaScript.
[[gnu::cold, gnu::noinline]] CallError conversion_failure(napi_env env,
                                                          napi_value value,
                                                          napi_status status,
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

[[gnu::always_inline]] inline Result<std::size_t> text_length(
    napi_env env, napi_value value) {
  std::size_t length = 0;
  if (const napi_status status =
          napi_get_value_string_utf8(env, value, nullptr, 0, &length);
      status != napi_ok) {
    return std::unexpected(
        conversion_failure(env, value, status, ReadStep::LengthQuery));
  }
  return length;
}

// Reads straight into `text`, the storage the bytes are passed from later:
// one allocation of length + 1 bytes (none for a short text) that the host
// writes into, terminator included, with nothing filled in first.
Done read_text_into(napi_env env, napi_value value, Text& text) {
  ASSIGN_OR_RETURN(const std::size_t length, text_length(env, value));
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

// The same two reads, into the room at the end of the list's block, where
// the host's terminator is the one the C string keeps.
[[gnu::always_inline]] inline Done read_text_onto(napi_env env,
                                                  napi_value value,
                                                  TextList& list) {
  ASSIGN_OR_RETURN(const std::size_t length, text_length(env, value));
  char* room = list.room_for(length);
  std::size_t count = 0;
  if (const napi_status read =
          napi_get_value_string_utf8(env, value, room, length + 1, &count);
      read != napi_ok) {
    return std::unexpected(
        conversion_failure(env, value, read, ReadStep::ContentRead));
  }
  list.commit(count);
  return {};
}

}  // namespace

Result<Text> text_from_value(napi_env env, napi_value value) {
  Text text;
  RETURN_IF_ERROR(read_text_into(env, value, text));
  return text;
}

Result<TextList> text_list_from_value(napi_env env, napi_value value) {
  ASSIGN_OR_RETURN(const std::uint32_t length, array_length(env, value));
  TextList list;
  list.reserve(std::min(length, reserve_limit));
  for (std::uint32_t index = 0; index < length; ++index) {
    ASSIGN_OR_RETURN(const napi_value element,
                     array_element(env, value, index));
    RETURN_IF_ERROR(read_text_onto(env, element, list));
  }
  return list;
}

}  // namespace exec_handoff
