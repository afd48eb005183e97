'use strict';

// The relay between a worker's handoff() and the main thread. This side of
// it only keeps the contract that handoff.js calls: serve(perform) on the
// main thread at load; viaMainThread(request) in a worker, which resolves
// false when the main thread cannot take part (here: always), or settles as
// the main thread's perform(request) did.

function serve() {}

async function viaMainThread() {
  return false;
}

module.exports = { serve, viaMainThread };
