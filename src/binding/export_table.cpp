#include "export_table.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "error_delivery.hpp"

namespace exec_handoff {

namespace {

struct ExportTable {
  std::mutex lock;
  std::vector<ExportRow> rows;
};

// Created on first use, which the language makes safe against concurrent
// first uses; never destroyed, so a worker that loads the module while the
// process is exiting cannot find it gone.
ExportTable& export_table() {
  static ExportTable* table = new ExportTable();
  return *table;
}

void register_exports(napi_env env, napi_value exports) {
  ExportTable& table = export_table();
  // Held across the Node-API calls of the whole walk, so the walks of two
  // environments never interleave.
  std::lock_guard<std::mutex> held(table.lock);
  for (const ExportRow& row : table.rows) {
    Result<napi_value> function = row.creator(env);
    if (!function) {
      deliver_error(env, std::move(function.error()));
      continue;
    }
    if (const napi_status status =
            napi_set_named_property(env, exports, row.js_name, *function);
        status != napi_ok) {
      std::string reason = "Failed to register export `";
      reason.append(row.js_name, row.js_name_length);
      reason += '`';
      deliver_error(env, CallError(status, std::move(reason)));
    }
  }
}

}  // namespace

void add_export_row(const char* js_name, std::size_t js_name_length,
                    Creator creator) {
  ExportTable& table = export_table();
  std::lock_guard<std::mutex> held(table.lock);
  table.rows.push_back(ExportRow{js_name, js_name_length, creator});
}

Result<napi_value> create_js_function(napi_env env, std::string_view js_name,
                                      napi_callback callback,
                                      std::string_view internal_name) {
  napi_value function = nullptr;
  if (const napi_status status =
          napi_create_function(env, js_name.data(), js_name.size(), callback,
                               nullptr, &function);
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
