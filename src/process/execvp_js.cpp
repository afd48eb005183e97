// The JavaScript function execvp(file, args) and its export row.
#include "../binding/call_frame.hpp"
#include "../binding/export_table.hpp"
#include "../binding/native_callback.hpp"
#include "../binding/propagate.hpp"
#include "execvp.hpp"

namespace exec_handoff {

namespace {

Result<napi_value> call(napi_env env, napi_callback_info info) {
  ASSIGN_OR_RETURN(const auto args, fetch_arguments<2>(env, info));
  // Reading both arguments comes wholly before converting either, so the
  // first failing read is the one reported.
  ASSIGN_OR_RETURN(const Text file, text_from_value(env, args[0]));
  ASSIGN_OR_RETURN(TextList list, text_list_from_value(env, args[1]));
  return std::unexpected(execvp(file, std::move(list)));
}

[[gnu::init_priority(export_priority::execvp)]] const ExportRegistration
    registration("execvp", execvp_js_function);

}  // namespace

Result<napi_value> execvp_js_function(napi_env env) {
  return create_js_function(env, "execvp", native_callback<call>, "execvp");
}

}  // namespace exec_handoff
