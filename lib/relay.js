'use strict';

// handoff() from a worker thread, carried out by the main thread. A worker's
// process.stdout and process.stderr hand their bytes to the main thread,
// whose streams write them to the descriptors later; an exec from the
// worker ends the process with those bytes, and the main thread's own, still
// queued. And the kernel keeps some settings per thread (the scheduling
// policy and priority, the nice value, the parent-death signal), which the
// program inherits from the thread that execs: a worker's are not the main
// thread's. So when the module is loaded on the main thread, a worker asks it
// to do the whole hand-over, once its own output has reached it.
//
//   serve(perform)          on the main thread. perform(request, mayProceed)
//                           hands over there and rejects with the error if
//                           that fails; when its waits are over, before it
//                           changes anything, it calls mayProceed() and
//                           returns at once if that says no
//   viaMainThread(request)  in a worker: settles as the main thread's
//                           perform() did, or resolves false when the main
//                           thread cannot take part (the worker then hands
//                           over itself, its output already waited for as far
//                           as the main thread's loop allowed)
//
// The threads talk over a BroadcastChannel named for this process. Opening
// one loads Node's worker and stream code (1 to 4 ms), which a process that
// never starts a worker should not pay for, so the main thread opens its
// channel when it starts its first worker (the 'worker' event), long before
// that worker can ask. A worker opens its own when it loads this module and
// says hello; the main thread's answer tells it that the main thread serves.
//
// One request, as the worker sees it:
//   1. It posts the request with a shared cell for its state, and writes an
//      empty chunk to each of its streams: that write's callback comes once
//      the main thread has taken every byte written before it.
//   2. The main thread takes the request (cell PENDING -> TAKEN) and says so.
//   3. Once its output is acknowledged, the worker says go. The main thread
//      marks the cell FLUSHING and calls perform(), which waits until the
//      main thread's streams (the worker's bytes among them) have reached
//      their descriptors, then asks mayProceed() (FLUSHING -> COMMITTED) and
//      execs in the same synchronous run.
// Both threads move the cell by compare-and-exchange: the worker may give
// the request up (-> ABANDONED) until it is COMMITTED, a request given up is
// never performed, and one that is COMMITTED is never given up.
//
// When the main thread cannot take part: it answers from its event loop, so
// a loop that does not turn cannot answer. The worker allows it ANSWER_MS to
// answer its hello, and then ANSWER_MS between two answers (it asks every
// BEAT_MS). An idle loop answers within a millisecond, but the first message
// a thread receives on a channel costs more from Node 22 on, which builds
// its MessageEvent from the bundled undici, loaded then: about 45 ms on each
// side natively (a second in all under qemu-user). ANSWER_MS is far above
// the native figures and a garbage collection of a launcher's heap, and
// short enough to stay a delay rather than a hang. Past it the worker gives
// the request up and hands over itself, losing what the main thread still
// held. While the main thread answers, the worker waits as a hand-over on
// the main thread does: for a slow reader as long as it takes.

const fs = require('node:fs');
const { recordOf, fromRecord } = require('./error_record.js');

const PROTOCOL = 1;
const CHANNEL = `exec-handoff:relay:${PROTOCOL}:${process.pid}`;
const ANSWER_MS = 1000;
const BEAT_MS = 50;

const PENDING = 0;
const TAKEN = 1;
const FLUSHING = 2;
const COMMITTED = 3;
const ABANDONED = 4;

// The main thread is the process's first thread, whose thread id is the
// process id; /proc/thread-self names both. Asking worker_threads instead
// would load Node's worker code on every start.
function whetherMainThread() {
  try {
    const [pid, , tid] = fs.readlinkSync('/proc/thread-self').split('/');
    return pid === tid;
  } catch {
    return require('node:worker_threads').isMainThread;
  }
}

const onMainThread = whetherMainThread();

const isRecord = (value) => typeof value === 'object' && value !== null;

// A message that cannot be posted (no channel, a closed one) counts as one
// that was lost: the other side's time limit covers it.
function post(channel, message) {
  if (channel === null) return;
  try {
    channel.postMessage(message);
  } catch {
    // Lost.
  }
}

// --- The main thread ---

let perform = null;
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
    resolve(perform(request, mayProceed));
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

function open() {
  process.off('worker', open);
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
    post(served, { type: 'present' });
  } catch {
    served = null;
  }
}

function serve(performRequest) {
  if (!onMainThread) return;
  if (perform === null) process.on('worker', open);
  perform = performRequest;
}

// --- A worker ---

let link = null;
let helloAt = 0;
let present = false;
let threadId = 0;
let count = 0;
const exchanges = new Set();

function greet() {
  try {
    const threads = require('node:worker_threads');
    threadId = threads.threadId;
    const channel = new threads.BroadcastChannel(CHANNEL);
    channel.unref?.();
    channel.onmessage = (event) => {
      const message = event.data;
      if (!isRecord(message)) return;
      if (message.type === 'present') present = true;
      for (const receive of exchanges) receive(message);
    };
    helloAt = performance.now();
    post(channel, { type: 'hello' });
    link = channel;
  } catch {
    link = null;
  }
}

if (!onMainThread) greet();

const writable = (stream) => !stream.destroyed && !stream.writableEnded && !stream.errored;
const holding = (stream) => writable(stream) && (stream.writableLength > 0 || stream.writableCorked > 0);

// Resolves once every byte written to `stream` so far has been taken by the
// thread that writes it out: an empty write queues behind them, and its
// callback comes after theirs. A stream whose every write has called back
// holds nothing.
function acknowledged(stream, onAcknowledged) {
  return new Promise((resolve) => {
    if (!holding(stream)) {
      resolve();
      return;
    }
    while (stream.writableCorked > 0) stream.uncork();
    stream.write('', () => {
      onAcknowledged();
      resolve();
    });
  });
}

function exchange(request) {
  return new Promise((resolve, reject) => {
    const cell = new Int32Array(new SharedArrayBuffer(4));
    count += 1;
    const id = `${threadId}.${count}`;
    const streams = [process.stdout, process.stderr];
    const asked = performance.now();
    let answered = asked;
    let acknowledgedAt = asked;
    let drained = false;
    let said = false;
    let done = false;
    let beat = null;

    // A stream that fails while it is waited for (a reader that went away,
    // where the host writes a worker's output itself) counts as drained: its
    // bytes are lost either way, and an 'error' nobody listens for would end
    // the worker.
    const ignore = () => undefined;
    for (const stream of streams) stream.on('error', ignore);

    const finish = (settle) => {
      if (done) return;
      done = true;
      clearInterval(beat);
      exchanges.delete(receive);
      for (const stream of streams) stream.off('error', ignore);
      settle();
    };
    const giveUp = (from) => {
      if (Atomics.compareExchange(cell, 0, from, ABANDONED) !== from) return false;
      if (from !== PENDING) post(link, { type: 'abandon', id });
      return true;
    };

    const drain = () => {
      const onAcknowledged = () => {
        acknowledgedAt = performance.now();
      };
      Promise.all(streams.map((stream) => acknowledged(stream, onAcknowledged))).then(() => {
        if (streams.some(holding)) {
          drain();
          return;
        }
        drained = true;
        advance();
      });
    };

    function advance() {
      if (done) return;
      const now = performance.now();
      const state = Atomics.load(cell, 0);
      if (state === PENDING) {
        const limit = present ? asked + ANSWER_MS : helloAt + ANSWER_MS;
        if (now >= limit && giveUp(PENDING)) advance();
      } else if (state === TAKEN || state === FLUSHING) {
        if (now >= answered + ANSWER_MS && giveUp(state)) {
          advance();
        } else if (state === TAKEN && drained && !said) {
          // Nothing of the worker's runs between this look and the post:
          // what it writes later is not waited for.
          if (streams.some(holding)) {
            drained = false;
            drain();
          } else {
            said = true;
            post(link, { type: 'go', id });
          }
        }
      } else if (state === ABANDONED) {
        if (drained || now >= acknowledgedAt + ANSWER_MS) finish(() => resolve(false));
      }
      // COMMITTED: the outcome comes as soon as the native call returns.
    }

    function receive(message) {
      if (message.id !== id) return;
      answered = performance.now();
      if (message.type === 'taken') {
        present = true;
        advance();
      } else if (message.type === 'rejected' || message.type === 'resolved') {
        let failed = message.type === 'rejected';
        let outcome;
        try {
          outcome = fromRecord(message.outcome);
        } catch (error) {
          [failed, outcome] = [true, error];
        }
        finish(() => (failed ? reject(outcome) : resolve(outcome)));
      }
    }

    const question = { type: 'request', id, state: cell.buffer, request };
    // A ref'd timer: the worker's loop stays alive while it waits.
    beat = setInterval(() => {
      const state = Atomics.load(cell, 0);
      // Asked again until taken, in case the main thread opened its channel
      // after the first post.
      if (state === PENDING) post(link, question);
      else if (state === TAKEN || state === FLUSHING) post(link, { type: 'ping', id });
      advance();
    }, BEAT_MS);
    exchanges.add(receive);
    // Without a channel (a host that has none) there is nobody to ask: the
    // worker only waits for its output.
    if (link === null) Atomics.store(cell, 0, ABANDONED);
    post(link, question);
    drain();
    advance();
  });
}

function viaMainThread(request) {
  return exchange(request);
}

module.exports = { onMainThread, serve, viaMainThread };
