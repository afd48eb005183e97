'use strict';

// A worker's side of the relay (relay.js describes it): the hello when the
// module loads, and each request's exchange with the main thread.

const { fromRecord } = require('./error_record.js');
const { CHANNEL, ANSWER_MS, BEAT_MS, PENDING, TAKEN, FLUSHING, ABANDONED, isRecord, post } = require('./relay_protocol.js');

let link = null;
let helloAt = 0;
let present = false;
// Request ids: the thread, a token of this copy of the module (two
// installed versions may serve one thread), a count.
let threadId = 0;
const token = Math.random().toString(36).slice(2, 10);
let count = 0;
const exchanges = new Set();

// Whether the main thread serves, as the hand-over library (one per
// process) records it: where it does not, a worker opens no channel and
// waits for no answer.
function mainThreadServes() {
  try {
    return require('./handover.js').mainThreadServes() === true;
  } catch {
    return false;
  }
}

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

if (mainThreadServes()) greet();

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
  // The main thread may have started serving since this module loaded (it
  // opens its channel when it starts a worker).
  if (link === null && mainThreadServes()) greet();
  return new Promise((resolve, reject) => {
    const cell = new Int32Array(new SharedArrayBuffer(4));
    count += 1;
    const id = `${threadId}.${token}.${count}`;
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
    // Without a channel (a host that has none, or a main thread that does
    // not serve) there is nobody to ask: the worker only waits for its
    // output.
    if (link === null) Atomics.store(cell, 0, ABANDONED);
    post(link, question);
    drain();
    advance();
  });
}

function viaMainThread(request) {
  return exchange(request);
}

module.exports = { viaMainThread };
