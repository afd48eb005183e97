// The shared vocabulary of every fallible step: the outcome code, the error
// record that travels up to the native boundary, and the kind of a value as
// the host reports it. Nothing here calls Node-API, so the process layer and
// the native unit tests can use it without a host.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "napi.hpp"

namespace exec_handoff {

// Values 0 to 22 mirror napi_status, as status_codes.def lists them; every
// other status collapses to Unknown so that no raw number ever reaches a
// message or a `code`.
enum class StatusCode : std::uint32_t {
#define STATUS_CODE(name, napi) name = (napi),
#include "status_codes.def"
#undef STATUS_CODE
  Unknown = 1024,
};

// Values 0 to 8 mirror napi_valuetype; BigInt (9) and anything newer print as
// Unknown.
enum class ValueKind : std::uint32_t {
  Undefined = 0,
  Null = 1,
  Boolean = 2,
  Number = 3,
  String = 4,
  Symbol = 5,
  Object = 6,
  Function = 7,
  External = 8,
  Unknown = 1024,
};

StatusCode status_code_of(napi_status status) noexcept;
ValueKind value_kind_of(napi_valuetype type) noexcept;
std::string_view printable_name(StatusCode code) noexcept;
std::string_view printable_name(ValueKind kind) noexcept;

// The error record of a failed step. It has one owner at a time: it moves up
// from the step that made it to the native boundary, where deliver_error
// consumes it. A held exception is a strong reference that only delivery can
// delete (it needs the env), so the record is move-only and a moved-from
// record holds nothing.
class CallError {
 public:
  CallError(StatusCode status, std::string reason) noexcept
      : status_(status), reason_(std::move(reason)) {}
  CallError(napi_status status, std::string reason) noexcept
      : CallError(status_code_of(status), std::move(reason)) {}

  // Only error_from_exception makes a record that holds an exception.
  static CallError holding(napi_ref exception, std::string reason) noexcept {
    CallError error(StatusCode::GenericFailure, std::move(reason));
    error.held_exception_ = exception;
    return error;
  }

  CallError(CallError&& other) noexcept
      : status_(other.status_),
        reason_(std::move(other.reason_)),
        held_exception_(std::exchange(other.held_exception_, nullptr)) {}
  // No assignment: overwriting a record would drop its held reference,
  // which only delivery (with the env) can delete.
  CallError& operator=(CallError&&) = delete;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() = default;

  StatusCode status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  // For delivery, which may cut the reason in place before it becomes a
  // message.
  std::string take_reason() noexcept { return std::move(reason_); }
  napi_ref held_exception() const noexcept { return held_exception_; }
  napi_ref release_held_exception() noexcept {
    return std::exchange(held_exception_, nullptr);
  }

 private:
  StatusCode status_;
  std::string reason_;
  napi_ref held_exception_ = nullptr;
};

template <typename T>
using Result = std::expected<T, CallError>;

// A step that succeeds with no value.
using Done = Result<void>;

inline std::unexpected<CallError> fail(napi_status status,
                                       std::string reason = {}) {
  return std::unexpected(CallError(status, std::move(reason)));
}
inline std::unexpected<CallError> fail(StatusCode status,
                                       std::string reason = {}) {
  return std::unexpected(CallError(status, std::move(reason)));
}

}  // namespace exec_handoff
