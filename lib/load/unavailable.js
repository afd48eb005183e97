'use strict';

// The raw entry on an OS other than Linux: the same two exports, each
// throwing ERR_FEATURE_UNAVAILABLE_ON_PLATFORM, so that a cross-platform
// CLI can depend on the package and require it anywhere.

const { unavailable } = require('../errors/feature_unavailable.js');

function refuse(name) {
  return unavailable(
    `exec-handoff: ${name}() replaces a Linux process and is not available on ${process.platform}; ` +
      "use handoff() from 'exec-handoff/handoff', which starts the program there as well as the OS allows",
  );
}

// Named and shaped as the native functions are.
function execvp(file, args) {
  throw refuse('execvp', file, args);
}

function doNotCloseOnExit(fd) {
  throw refuse('doNotCloseOnExit', fd);
}

module.exports = { execvp, doNotCloseOnExit };
