#include "export_table.hpp"

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "boundary.hpp"
#include "error_delivery.hpp"

namespace exec_handoff {

namespace {

// Room for the module's rows and the test build's extra one, in the
// library's own static storage. Nothing of it is on the heap: the host
// unloads the library when the last environment that loaded it ends (a
// worker that was its only user), and loading it again runs the initialisers
// afresh, so a heap table would be lost at every unload. Nothing of it has a
// destructor either, so a worker that loads the module while the process is
// exiting cannot find it torn down.
struct ExportTable {
  static constexpr std::size_t capacity = 16;
  std::mutex lock;
  std::array<ExportRow, capacity> slots{};
  std::size_t size = 0;

  std::span<const ExportRow> rows() const noexcept {
    return {slots.data(), size};
  }
};
static_assert(std::is_trivially_destructible_v<ExportTable>);

ExportTable& export_table() {
  // Constant-initialised: there before any initialiser of the library runs.
  static constinit ExportTable table;
  return table;
}

void define_export(napi_env env, napi_value exports, const ExportRow& row,
                   napi_value function) {
  // An own data property, with the attributes a plain assignment gives a new
  // property (writable, enumerable, configurable). Unlike an assignment it
  // runs nothing on the prototype chain: a setter of that name on
  // Object.prototype neither sees the function nor keeps it off `exports`.
  const napi_property_descriptor descriptor{row.js_name,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            function,
                                            napi_default_jsproperty,
                                            nullptr};
  if (const napi_status status =
          napi_define_properties(env, exports, 1, &descriptor);
      status != napi_ok) {
    std::string reason = "Failed to register export `";
    reason.append(row.js_name, row.js_name_length);
    reason += '`';
    deliver_error(env, CallError(status, std::move(reason)));
  }
}

void register_exports(napi_env env, napi_value exports) {
  ExportTable& table = export_table();
  // Each row's outcome, made under the lock and acted on after it.
  std::vector<Result<napi_value>> created;
  std::span<const ExportRow> rows;
  {
    // Held across the creation of every function, so the walks of two
    // environments never interleave. Nothing under it runs JavaScript: a
    // definition can (the trap of a Proxy given as `exports`), and so can a
    // delivery, so both come after. The rows never change once the library
    // is loaded, so the span stays valid without the lock.
    std::lock_guard<std::mutex> held(table.lock);
    rows = table.rows();
    created.reserve(rows.size());
    for (const ExportRow& row : rows) created.push_back(row.creator(env));
  }
  // The walk replayed in row order: each row delivers its creation failure
  // or defines its property, so the outcome is that of creating and setting
  // one row after the other. Once a failure is pending the host refuses
  // later definitions (napi_pending_exception); such a refusal is delivered
  // too, and delivery keeps the first failure in place.
  for (std::size_t at = 0; at < rows.size(); ++at) {
    Result<napi_value>& function = created[at];
    if (!function) {
      deliver_error(env, std::move(function.error()));
      continue;
    }
    define_export(env, exports, rows[at], *function);
  }
}

}  // namespace

void add_export_row(const char* js_name, std::size_t js_name_length,
                    Creator creator) {
  ExportTable& table = export_table();
  std::lock_guard<std::mutex> held(table.lock);
  if (table.size == ExportTable::capacity) die("export table full");
  table.slots[table.size++] = ExportRow{js_name, js_name_length, creator};
}

Result<napi_value> create_js_function(napi_env env, std::string_view js_name,
                                      napi_callback callback,
                                      std::string_view internal_name) {
  napi_value function = nullptr;
  if (const napi_status status = napi_create_function(
          env, js_name.data(), js_name.size(), callback, nullptr, &function);
      status != napi_ok) {
    std::string reason = "Failed to register function `";
    reason += internal_name;
    reason += '`';
    return fail(status, std::move(reason));
  }
  return function;
}

ExportRegistration::ExportRegistration(const char* js_name,
                                       std::size_t js_name_length,
                                       Creator creator) noexcept {
  guarded([&] { add_export_row(js_name, js_name_length, creator); });
}

}  // namespace exec_handoff

extern "C" __attribute__((visibility("default"))) napi_value
napi_register_module_v1(napi_env env, napi_value exports) {
  exec_handoff::guarded([&] { exec_handoff::register_exports(env, exports); });
  return exports;
}
