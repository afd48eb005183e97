// The one place where the module includes Node-API.
//
// Every source of the module reaches Node-API through this header and calls
// the host's functions by their own names. The fault-injection test build
// reroutes those calls at link time (the linker's --wrap, see
// CMakeLists.txt), so the sources are the same in every build and nothing
// here knows about the test build.
#pragma once

#include <node_api.h>
