'use strict';

// The native strategy: Linux, where the hand-over library loads. Everything
// the hand-over changes (blocking standard descriptors, close-on-exec, the
// signals Node ignores, the thread's signal mask, the terminal's mode, the
// directory and the environment block) is one native call, which puts back
// what it changed if the exec fails. A worker's hand-over is carried out by
// the main thread (relay.js).

// Through the loader itself: lib/relay/handover.js would be one module more.
const { handover } = require('../load/loader.js').load('handover');
// As relay.js tells it; the relay itself is needed only in a worker, where
// it is loaded with this file, so that the call opens none.
const onMainThread = process.chdir?.disabled !== true;
const relay = onMainThread ? null : require('../relay/relay.js');
const { ON_NODE, NO_INPUT, watchOutput, flushOutput, inputReadAhead, rawStdin } = require('../io/pending_output.js');
const { startError } = require('../errors/start_error.js');
const { strategyPlan, unknownCredentialError } = require('../request/entrypoint_options.js');

// The bits of the native call's `flags`.
const ORDER_AS_PROCESS = 1;
const RESET_TERMINAL = 2;

// The start itself, once nothing is left to wait for: the terminal step and
// the native call. Returns the error of a failed start.
function start(request, giveBack) {
  const raw = rawStdin();
  if (raw !== null) raw.setRawMode(false);
  try {
    const native = strategyPlan('native', request);
    let flags = native.flags | (request.envOrder === 'process' ? ORDER_AS_PROCESS : 0);
    if (ON_NODE) flags |= RESET_TERMINAL;
    const failure = handover(
      request.file,
      request.args,
      request.env ?? undefined,
      request.cwd,
      request.keepFds,
      flags,
      giveBack,
      native.user,
      native.stdio,
      native.umask,
      native.rlimits,
      native.capabilities,
    );
    return unknownCredentialError(failure) ?? startError(failure, request.file, request.cwd);
  } finally {
    if (raw !== null) raw.setRawMode(true);
  }
}

// The whole hand-over of a request on this thread, for the main thread's
// own calls and, through the relay, for a worker's: the relay may call a
// worker's request off once the waits are over, before anything changes
// (mayProceed). Never resolves otherwise; rejects with the final error when
// the program cannot be started, the process then as it was.
async function perform(request, mayProceed) {
  const output = watchOutput();
  let input = NO_INPUT;
  let error;
  try {
    input = await inputReadAhead();
    await flushOutput(output.streams);
    if (mayProceed !== undefined && !mayProceed()) return;
    error = start(request, input.giveBack);
  } finally {
    output.release();
    input.undo();
  }
  throw error;
}

async function handoff(checked) {
  if (onMainThread) return perform(checked);
  // The main thread settles as its perform did; it comes back here only
  // when it cannot take part, having waited for this worker's output as
  // long as the main thread's loop allowed: there is nothing left to flush.
  const relayed = await relay.viaMainThread(checked);
  if (relayed !== false) return relayed;
  throw start(checked, 0);
}

module.exports = { handoff, perform };
