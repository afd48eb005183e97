// The process-wide table of exported functions and the rows that fill it
// while the library is being loaded.
#pragma once

#include <cstddef>
#include <string_view>

#include "call_error.hpp"

namespace exec_handoff {

using Creator = Result<napi_value> (*)(napi_env env);

struct ExportRow {
  // NUL-terminated, so it can go to Node-API as a C string; the length counts
  // no terminator.
  const char* js_name;
  std::size_t js_name_length;
  Creator creator;
};

void add_export_row(const char* js_name, std::size_t js_name_length,
                    Creator creator);

// The one operation behind every creator: a function named after its row,
// or "Failed to register function `<internal name>`".
Result<napi_value> create_js_function(napi_env env, std::string_view js_name,
                                      napi_callback callback,
                                      std::string_view internal_name);

// Static initialisers run in link order within a priority, and link order is
// not something a build should have to keep right. Each row's registration
// carries an explicit priority instead, so execvp is always appended first.
namespace export_priority {
inline constexpr int execvp = 1001;
inline constexpr int do_not_close_on_exit = 1002;
// The hand-over library's rows; they never share a table with the two
// above.
inline constexpr int handover = 1001;
inline constexpr int main_thread_mailbox = 1002;
inline constexpr int thread_mailbox = 1003;
inline constexpr int test_only = 1004;
}  // namespace export_priority

// Declared at namespace scope with [[gnu::init_priority(...)]]; appends its
// row when the loader runs the library's initialisers.
struct ExportRegistration {
  template <std::size_t N>
  ExportRegistration(const char (&js_name)[N], Creator creator) noexcept
      : ExportRegistration(js_name, N - 1, creator) {}
  ExportRegistration(const char* js_name, std::size_t js_name_length,
                     Creator creator) noexcept;
};

}  // namespace exec_handoff

// The module entry: called by the host once per environment that loads the
// module, on that environment's thread. Returns `exports` whatever failed.
extern "C" __attribute__((visibility("default"))) napi_value
napi_register_module_v1(napi_env env, napi_value exports);
