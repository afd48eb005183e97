'use strict';

// The main thread's side of the relay (relay.js describes it): opened when
// the main thread starts its first worker, it takes workers' requests from
// its mailbox and performs them.

const mail = require('./handover.js');
const { ANSWER_MS, PENDING, TAKEN, FLUSHING, COMMITTED, ABANDONED, GONE, isRecord, letterOf, outcomeText } =
  require('./protocol.js');
const { recordOf } = require('../errors/error_record.js');

const MAX_DELAY = 2 ** 31 - 1;

// The main thread's perform(), as serve() last gave it.
let performer = () => null;
// Requests taken, by mailbox, until they are given up or perform() settles.
const taken = new Map();
let performing = 0;
let holding = null;

const stateOf = (id, expected, desired) => mail.exchangeMailboxState(id, expected, desired);
const readState = (id) => stateOf(id, PENDING, PENDING);

function reply(id, letter) {
  try {
    mail.postToMailbox(id, JSON.stringify(letter));
  } catch {
    // Lost: the worker's time limit covers it.
  }
}

// The worker waits for this once the request is COMMITTED, so an outcome
// always goes: one that cannot be recorded becomes an error saying so.
function settled(id, type, outcome) {
  const state = readState(id);
  if (state === ABANDONED || state === GONE) return;
  let text;
  try {
    text = outcomeText(recordOf(outcome));
  } catch {
    text = outcomeText(recordOf(new Error('exec-handoff: the main thread could not pass on how the hand-over ended')));
    type = 'rejected';
  }
  reply(id, { type, outcome: text });
}

// The hand-over keeps the main thread's loop alive until it has happened or
// failed, as a call made there would; nothing else of the relay does.
function start(id, { request }) {
  const mayProceed = () => stateOf(id, FLUSHING, COMMITTED) === FLUSHING;
  performing += 1;
  holding ??= setInterval(() => {}, MAX_DELAY);
  new Promise((resolve) => {
    resolve(performer()(request, mayProceed));
  })
    .then(
      (value) => settled(id, 'resolved', value),
      (error) => settled(id, 'rejected', error),
    )
    .finally(() => {
      taken.delete(id);
      performing -= 1;
      if (performing === 0) {
        clearInterval(holding);
        holding = null;
      }
    });
}

// A worker that ended while its request was taken (terminated, say) has
// closed its mailbox and asks no more; its entry goes at the next letter
// from any worker.
function forgetSilent(now) {
  for (const [id, entry] of taken) {
    const state = readState(id);
    if (state === GONE || (state !== FLUSHING && now - entry.heard > 2 * ANSWER_MS)) taken.delete(id);
  }
}

function answer(letter) {
  const now = performance.now();
  forgetSilent(now);
  const { id } = letter;
  if (!Number.isInteger(id)) return;
  const entry = taken.get(id);
  if (entry !== undefined) entry.heard = now;
  switch (letter.type) {
    case 'request': {
      if (entry !== undefined || !isRecord(letter.request)) return;
      if (stateOf(id, PENDING, TAKEN) !== PENDING) return;
      taken.set(id, { request: letter.request, heard: now });
      return;
    }
    case 'ping':
      if (entry !== undefined) reply(id, { type: 'alive' });
      return;
    case 'go':
      if (entry === undefined) return;
      if (stateOf(id, TAKEN, FLUSHING) === TAKEN) start(id, entry);
      else taken.delete(id);
      return;
    case 'abandon':
      // A perform() under way finds the request given up in mayProceed().
      taken.delete(id);
      return;
    default:
  }
}

function open(currentPerform) {
  performer = currentPerform;
  try {
    mail.mainThreadServes((text) => {
      // Nothing a worker sends may end the main thread.
      try {
        const letter = letterOf(text);
        if (letter !== null) answer(letter);
      } catch {
        // Dropped, as a letter of another kind would be.
      }
    });
  } catch {
    // Not served: workers find no mailbox and hand over themselves.
  }
}

module.exports = { open };
