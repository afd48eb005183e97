'use strict';

// handoff(file, args, { env, cwd, keepFds, user, stdio, noNewPrivileges,
// umask, rlimits, capabilities }): the process handed over to a program the
// way a shell's `exec` does it, by the best way the platform allows
// (strategies/choice.js): the native call on Linux, process.execve on
// another POSIX system, a mirrored foreground child elsewhere. Every
// strategy receives the request checked (request/handoff_request.js),
// waits for pending output and what Node read ahead from stdin
// (io/pending_output.js), and fails with the same error shape
// (errors/start_error.js).
//
// On Linux the native strategy is ready when require returns: its modules
// (compiled at install, load/code_cache.js) and its library are loaded, and the call opens no file but what it asks
// for (the user database, for a `user` that needs it). Elsewhere nothing is
// loaded on the way that the call does not need: no strategy until the
// first call (or strategy()), no native library, node:child_process only
// for the spawn strategy.

const { request } = require('./request/handoff_request.js');
require('./io/pending_output.js');
const choice = require('./strategies/choice.js');

choice.prepare();

// Told as relay/relay.js tells it; the relay itself loads only in a
// worker, or on the main thread once it starts its first worker.
const onMainThread = process.chdir?.disabled !== true;

async function handoff(file, args, options) {
  const checked = request(file, args, options);
  const name = choice.chosen();
  if (choice.warningUnwritten()) await new Promise((resolve) => process.nextTick(resolve));
  return choice.strategyOf(name).handoff(checked);
}

// 'native', 'execve' or 'spawn': what handoff() uses in this process. Throws
// what handoff() would reject with when it has none (a forced strategy this
// runtime cannot run, an unknown EXEC_HANDOFF_STRATEGY, a library that is
// there and broken).
function strategy() {
  return choice.chosen();
}

// A worker's hand-over is carried out by the main thread, under the native
// strategy alone, loaded by then unless another strategy was forced (it
// then loads, with its library, only when a worker asks).
if (onMainThread && process.platform === 'linux') {
  process.once('worker', () =>
    require('./relay/relay.js').serve(
      (checked, mayProceed) => choice.strategyOf('native').perform(checked, mayProceed),
      true,
    ),
  );
}

module.exports = { handoff, strategy };
