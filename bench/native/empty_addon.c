// The floor of loading a native addon: a Node-API module that registers
// nothing. Requiring it costs the resolution of its path, the dynamic
// loader's mapping and Node-API's registration, as any addon pays before
// its first call.
#include <node_api.h>

NAPI_MODULE_INIT() {
  (void)env;
  return exports;
}
