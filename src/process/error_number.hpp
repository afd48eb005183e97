// A system error number captured right after a failed call, with the
// kernel's own name and wording for it.
#pragma once

#include <string>
#include <string_view>

namespace exec_handoff {

// The value is the Linux number (1 to 133, but for 41 and 58) or the
// catch-all, which does not remember which number it stood for.
class ErrorNumber {
 public:
  static constexpr int catch_all = 0;

  static ErrorNumber of(int number) noexcept;

  int value() const noexcept { return value_; }
  std::string_view name() const noexcept;
  std::string_view description() const noexcept;

  friend bool operator==(ErrorNumber, ErrorNumber) = default;

 private:
  explicit ErrorNumber(int value) noexcept : value_(value) {}
  int value_;
};

// Reads the calling thread's errno. Call it as the very next step after the
// failed call: any allocation, release or system call in between may change
// it.
ErrorNumber last_error_number() noexcept;

// The name, ": " and the description; never the raw number.
std::string error_number_text(ErrorNumber number);

// The reason of every failed system call the module reports as text:
// "<call> failed with code <name>: <description>".
std::string system_call_reason(std::string_view call, ErrorNumber number);

}  // namespace exec_handoff
