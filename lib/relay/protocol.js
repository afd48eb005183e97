'use strict';

// What the two sides of the relay (main.js, worker.js) share:
// the time rule, the states of a request's mailbox, and how letters and
// outcomes are written. The protocol is described in relay.js.

const ANSWER_MS = 1000;
const BEAT_MS = 50;

// The state of a request's mailbox, moved only by compare-and-exchange;
// GONE is what the hand-over library answers for a mailbox that is closed
// (its worker has ended, or given the request up and moved on).
const PENDING = 0;
const TAKEN = 1;
const FLUSHING = 2;
const COMMITTED = 3;
const ABANDONED = 4;
const GONE = -1;

const isRecord = (value) => typeof value === 'object' && value !== null;

// A letter is JSON text: a request holds strings, numbers, booleans and null
// only, and JSON.stringify escapes a lone surrogate, so the text is
// well-formed and passes through the library's UTF-8 unchanged.
function letterOf(text) {
  try {
    const letter = JSON.parse(text);
    return isRecord(letter) ? letter : null;
  } catch {
    return null;
  }
}

// An outcome (error_record.js's record of what perform() settled with) goes
// as the host's serialisation, which keeps what a structured clone keeps, as
// Latin-1 text; node:v8 is loaded only for an outcome, that is for a failed
// hand-over.
function outcomeText(record) {
  return require('node:v8').serialize(record).toString('latin1');
}

function outcomeOf(text) {
  return require('node:v8').deserialize(Buffer.from(text, 'latin1'));
}

module.exports = {
  ANSWER_MS,
  BEAT_MS,
  PENDING,
  TAKEN,
  FLUSHING,
  COMMITTED,
  ABANDONED,
  GONE,
  isRecord,
  letterOf,
  outcomeText,
  outcomeOf,
};
