'use strict';

// The main thread's side of the relay (relay.js describes it): opened when
// the main thread starts its first worker, it takes workers' requests and
// performs them.

const { recordOf } = require('./error_record.js');
const { CHANNEL, ANSWER_MS, PENDING, TAKEN, FLUSHING, COMMITTED, ABANDONED, isRecord, post } = require('./relay_protocol.js');

// The main thread's perform(), as serve() last gave it.
let performer = () => null;
let served = null;
// Requests taken, by id, until they are given up or perform() settles.
const taken = new Map();
let performing = 0;

// The hand-over keeps the main thread's loop alive until it has happened or
// failed, as a call made there would.
function start(id, { cell, request }) {
  const mayProceed = () => Atomics.compareExchange(cell, 0, FLUSHING, COMMITTED) === FLUSHING;
  // The worker waits for this once the request is COMMITTED, so a reply
  // always goes: an outcome that cannot be recorded becomes an error saying so.
  const reply = (type, outcome) => {
    if (Atomics.load(cell, 0) === ABANDONED) return;
    let record;
    try {
      record = recordOf(outcome);
    } catch {
      record = recordOf(new Error('exec-handoff: the main thread could not pass on how the hand-over ended'));
      type = 'rejected';
    }
    post(served, { type, id, outcome: record });
  };
  performing += 1;
  served.ref?.();
  new Promise((resolve) => {
    resolve(performer()(request, mayProceed));
  })
    .then(
      (value) => reply('resolved', value),
      (error) => reply('rejected', error),
    )
    .finally(() => {
      taken.delete(id);
      performing -= 1;
      if (performing === 0) served.unref?.();
    });
}

// A worker that ended while its request was taken (terminated, say) asks
// no more; its entry goes at the next message from any worker.
function forgetSilent(now) {
  for (const [id, entry] of taken) {
    if (Atomics.load(entry.cell, 0) !== FLUSHING && now - entry.heard > 2 * ANSWER_MS) taken.delete(id);
  }
}

function answer(message) {
  const now = performance.now();
  forgetSilent(now);
  const entry = taken.get(message.id);
  if (entry !== undefined) entry.heard = now;
  switch (message.type) {
    case 'hello':
      post(served, { type: 'present' });
      return;
    case 'request': {
      const { id, state, request } = message;
      if (typeof id !== 'string' || !(state instanceof SharedArrayBuffer) || state.byteLength < 4) return;
      if (entry !== undefined) return;
      const cell = new Int32Array(state, 0, 1);
      if (Atomics.compareExchange(cell, 0, PENDING, TAKEN) !== PENDING) return;
      taken.set(id, { cell, request, heard: now });
      post(served, { type: 'taken', id });
      return;
    }
    case 'ping':
      if (entry !== undefined) post(served, { type: 'alive', id: message.id });
      return;
    case 'go':
      if (entry === undefined) return;
      if (Atomics.compareExchange(entry.cell, 0, TAKEN, FLUSHING) === TAKEN) start(message.id, entry);
      else taken.delete(message.id);
      return;
    case 'abandon':
      // A perform() under way finds the cell given up in mayProceed().
      taken.delete(message.id);
      return;
    default:
  }
}

function open(currentPerform) {
  performer = currentPerform;
  try {
    const { BroadcastChannel } = require('node:worker_threads');
    const channel = new BroadcastChannel(CHANNEL);
    channel.unref?.();
    channel.onmessage = (event) => {
      // Nothing a worker sends may end the main thread.
      try {
        if (isRecord(event.data)) answer(event.data);
      } catch {
        // Dropped, as a message of another protocol would be.
      }
    };
    served = channel;
    // Workers ask the hand-over library before they say hello; one that
    // already did hears this.
    require('./handover.js').mainThreadServes(true);
    post(served, { type: 'present' });
  } catch {
    served = null;
  }
}

module.exports = { open };
