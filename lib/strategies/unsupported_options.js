'use strict';

// The one place where a strategy without the native call refuses what it
// cannot honour, before it waits for or changes anything: the error names
// the option and the strategy, with Node's code for a feature this platform
// lacks. The entrypoint options (user, stdio, noNewPrivileges, umask,
// rlimits, capabilities) are judged by their own module, which also says
// what the strategy must do for them, loaded only by a strategy.

const { unavailable } = require('../errors/feature_unavailable.js');

// `limits`: { keepFds: whether descriptors besides 0-2 can be passed on }.
// An option added to the request that a strategy cannot honour is refused
// here too. Returns the strategy's plan for the entrypoint options
// (entrypoint_options.js strategyPlan).
function refuseUnsupported(request, strategy, onMainThread, limits) {
  if (!onMainThread) {
    throw unavailable(
      `handoff() runs on the main thread alone under the ${strategy} strategy; ` +
        'call it there, or pass the worker\'s request to the main thread',
    );
  }
  if (!limits.keepFds && request.keepFds.length > 0) {
    throw unavailable(
      `handoff(): options.keepFds cannot be honoured under the ${strategy} strategy on ${process.platform}: ` +
        'only descriptors 0, 1 and 2 reach the program',
    );
  }
  return require('../request/entrypoint_options.js').strategyPlan(strategy, request, { platform: process.platform, onMainThread });
}

module.exports = { refuseUnsupported };
