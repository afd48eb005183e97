'use strict';

// What the two sides of the relay (relay_main.js, relay_worker.js) share:
// the channel's name, the time rule, the states of a request's shared cell
// and how a message is posted. The protocol is described in relay.js.

const PROTOCOL = 1;
// A BroadcastChannel reaches every thread of the process and no other; the
// process id keeps hosts whose channels reach further to this process.
const CHANNEL = `exec-handoff:relay:${PROTOCOL}:${process.pid}`;
const ANSWER_MS = 1000;
const BEAT_MS = 50;

// The request's cell, moved only by compare-and-exchange.
const PENDING = 0;
const TAKEN = 1;
const FLUSHING = 2;
const COMMITTED = 3;
const ABANDONED = 4;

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

module.exports = { CHANNEL, ANSWER_MS, BEAT_MS, PENDING, TAKEN, FLUSHING, COMMITTED, ABANDONED, isRecord, post };
