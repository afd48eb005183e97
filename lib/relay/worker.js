'use strict';

// A worker's side of the relay (relay.js describes it): each request's
// exchange with the main thread, through a mailbox of its own.

const mail = require('./handover.js');
const { ANSWER_MS, BEAT_MS, PENDING, TAKEN, FLUSHING, ABANDONED, GONE, letterOf, outcomeOf } =
  require('./protocol.js');
const { fromRecord } = require('../errors/error_record.js');

// A mailbox for the request where the main thread serves, as the hand-over
// library (one per process) records it; where it does not, the worker asks
// nobody and waits for no answer.
function openMailbox() {
  try {
    return mail.mainThreadServes() === true ? mail.openMailbox() : null;
  } catch {
    return null;
  }
}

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
    const id = openMailbox();
    const streams = [process.stdout, process.stderr];
    const asked = performance.now();
    let answered = asked;
    let acknowledgedAt = asked;
    let pinged = asked;
    let drained = false;
    let said = false;
    let done = false;
    let seen = PENDING;
    let timer = null;
    let delay = 1;

    // A stream that fails while it is waited for (a reader that went away,
    // where the host writes a worker's output itself) counts as drained: its
    // bytes are lost either way, and an 'error' nobody listens for would end
    // the worker.
    const ignore = () => undefined;
    for (const stream of streams) stream.on('error', ignore);

    // A mailbox that is gone (or was never opened) reads as given up.
    const exchangeState = (expected, desired) => {
      if (id === null) return GONE;
      try {
        return mail.exchangeMailboxState(id, expected, desired);
      } catch {
        return GONE;
      }
    };
    const readState = () => {
      const state = exchangeState(PENDING, PENDING);
      return state === GONE ? ABANDONED : state;
    };
    const post = (type, extra) => {
      if (id === null) return false;
      try {
        return mail.postToMainThread(JSON.stringify({ type, id, ...extra })) === true;
      } catch {
        return false;
      }
    };

    const takeLetter = () => {
      if (id === null) return undefined;
      try {
        return mail.takeFromMailbox(id);
      } catch {
        return undefined;
      }
    };

    const finish = (settle) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (id !== null) {
        try {
          mail.closeMailbox(id);
        } catch {
          // The environment's clean-up closes it at the latest.
        }
      }
      for (const stream of streams) stream.off('error', ignore);
      settle();
    };
    const giveUp = (from) => {
      if (exchangeState(from, ABANDONED) !== from) return false;
      if (from !== PENDING) post('abandon');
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

    function receive(letter) {
      answered = performance.now();
      if (letter.type === 'rejected' || letter.type === 'resolved') {
        let failed = letter.type === 'rejected';
        let outcome;
        try {
          outcome = fromRecord(outcomeOf(letter.outcome));
        } catch (error) {
          [failed, outcome] = [true, error];
        }
        finish(() => (failed ? reject(outcome) : resolve(outcome)));
      }
    }

    function advance() {
      if (done) return;
      for (let text = takeLetter(); text !== undefined; text = takeLetter()) {
        const letter = letterOf(text);
        if (letter !== null) receive(letter);
        if (done) return;
      }
      const now = performance.now();
      const state = readState();
      if (state !== seen) {
        // The main thread took the request: that is an answer too.
        if (state === TAKEN) answered = now;
        seen = state;
        delay = 1;
      }
      if (state === PENDING) {
        if (now >= asked + ANSWER_MS && giveUp(PENDING)) advance();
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
            post('go');
          }
        }
      } else if (state === ABANDONED) {
        if (drained || now >= acknowledgedAt + ANSWER_MS) finish(() => resolve(false));
      }
      // COMMITTED: the outcome comes as soon as the native call returns.
    }

    // The worker looks at its mailbox on a ref'd timer, which keeps its loop
    // alive while it waits: every millisecond at first, where the main
    // thread answers within one, then less often, down to BEAT_MS while it
    // flushes for a slow reader. Only a request in flight has the timer.
    function tick() {
      const now = performance.now();
      const state = readState();
      if ((state === TAKEN || state === FLUSHING) && now - pinged >= BEAT_MS) {
        pinged = now;
        post('ping');
      }
      advance();
      if (done) return;
      timer = setTimeout(tick, delay);
      delay = Math.min(delay * 2, BEAT_MS);
    }

    // Without a mailbox (the main thread does not serve) there is nobody to
    // ask: the worker only waits for its output.
    if (!post('request', { request })) giveUp(PENDING);
    drain();
    tick();
  });
}

function viaMainThread(request) {
  return exchange(request);
}

module.exports = { viaMainThread };
