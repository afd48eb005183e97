// The JavaScript function doNotCloseOnExit(fd) and its export row.
#include "../binding/call_frame.hpp"
#include "../binding/export_table.hpp"
#include "../binding/native_callback.hpp"
#include "do_not_close_on_exit.hpp"

namespace exec_handoff {

namespace {

Result<napi_value> call(napi_env env, napi_callback_info info) {
  auto args = fetch_arguments<1>(env, info);
  if (!args) return std::unexpected(std::move(args.error()));
  auto fd = int32_from_value(env, (*args)[0]);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto done = do_not_close_on_exit(*fd); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return undefined_result(env);
}

[[gnu::init_priority(export_priority::do_not_close_on_exit)]]
const ExportRegistration registration("doNotCloseOnExit",
                                      do_not_close_on_exit_js_function);

}  // namespace

Result<napi_value> do_not_close_on_exit_js_function(napi_env env) {
  return create_js_function(env, "doNotCloseOnExit", native_callback<call>,
                            "do_not_close_on_exit");
}

}  // namespace exec_handoff
