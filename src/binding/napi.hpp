// The one place where the module includes Node-API.
//
// Every source of the module reaches Node-API through this header. In the
// fault-injection test build (EXEC_HANDOFF_FAULT_INJECTION) each Node-API
// function the module calls is renamed here to a wrapper of the injector,
// which forwards to the host's function unless a test has armed it. The
// shipped library is compiled without the macro and calls the host directly.
#pragma once

#include <node_api.h>

// The injector itself includes this header too, for the module's types, and
// must keep calling the host: it defines EXEC_HANDOFF_FAULT_INJECTOR first.
#if defined(EXEC_HANDOFF_FAULT_INJECTION) && \
    !defined(EXEC_HANDOFF_FAULT_INJECTOR)
#include "../../test/fault/redirect.hpp"
#endif
