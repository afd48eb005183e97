// The JavaScript function doNotCloseOnExit(fd) and its export row.
#include "../binding/call_frame.hpp"
#include "../binding/export_table.hpp"
#include "../binding/native_callback.hpp"
#include "../binding/propagate.hpp"
#include "do_not_close_on_exit.hpp"

namespace exec_handoff {

namespace {

// Both conversions come before the descriptor is touched, so a bad argument changes nothing.
Result<napi_value> call(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto args, fetch_arguments<1>(env, info));
  ASSIGN_OR_RETURN(const std::int32_t fd, int32_from_value(env, args[0]));
  RETURN_IF_ERROR(do_not_close_on_exit(fd));
  return undefined_result(env);
}

// Names a function defined further down; the header's declaration makes that possible.
[[gnu::init_priority(
    export_priority::do_not_close_on_exit)]] const ExportRegistration
    registration("doNotCloseOnExit", do_not_close_on_exit_js_function);

}  // namespace

// Stands outside the unnamed namespace because the header declares it, while `call` stays private
// to this file.
Result<napi_value> do_not_close_on_exit_js_function(napi_env env) {
  return create_js_function(env, "doNotCloseOnExit", native_callback<call>,
                            "do_not_close_on_exit");
}

}  // namespace exec_handoff
