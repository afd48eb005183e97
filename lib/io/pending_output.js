'use strict';

// What a hand-over must wait for before the process image goes, whatever
// strategy starts the program: the bytes process.stdout and process.stderr
// still hold (Node writes to a pipe or socket asynchronously, and those
// bytes would vanish with the image, or come after the program's own), and
// what Node read ahead from stdin. Loaded with the entry, since it has to
// see the standard streams made from then on.

const fs = require('node:fs');
// As relay.js tells it, without loading the relay.
const onMainThread = process.chdir?.disabled !== true;

const { MAX_FD } = require('../request/handoff_request.js');
const ON_BUN = process.versions.bun !== undefined;
const ON_NODE = !ON_BUN && process.versions.deno === undefined;

// Bun queues a write to a pipe inside the runtime and shows nothing of it on
// the stream: writableLength stays 0, and an empty write calls back at once,
// ahead of the bytes still queued. The write's own callback is the one sign
// that its bytes have left, so under Bun every write to the two streams is
// counted from here on until its callback. Writes made before this module
// was loaded are not seen. Bun makes both streams at start-up, so counting
// makes nothing.
const unconfirmed = new Map();
const onConfirmed = new Set();

function countWrites(stream) {
  const write = stream.write;
  unconfirmed.set(stream, 0);
  stream.write = function countedWrite(chunk, ...rest) {
    const at = typeof rest[0] === 'function' ? 0 : 1;
    const callback = rest[at];
    rest[at] = (...outcome) => {
      unconfirmed.set(stream, unconfirmed.get(stream) - 1);
      for (const listener of onConfirmed) listener();
      if (typeof callback === 'function') callback(...outcome);
    };
    unconfirmed.set(stream, unconfirmed.get(stream) + 1);
    return Reflect.apply(write, this, [chunk, ...rest]);
  };
}

if (ON_BUN) {
  for (const stream of [process.stdout, process.stderr]) countWrites(stream);
}

// process.stdin, process.stdout and process.stderr are made on first look,
// and making one is not free of effects: on a terminal libuv opens the
// device anew for the stream, so the program would find 0, 1 and 2 on
// separate open files; making stdout loads Node's stream code. Node offers
// no way to ask whether one was made. So on Node's main thread each of the
// three getters is wrapped at load, to see the stream when the script makes
// it; one made before this module loaded is found where libuv lists it:
// every stream of a pipe, socket or terminal is a libuv handle, which
// process._getActiveHandles() returns (as the stream itself, with its `fd`,
// stdout and stderr marked _isStdio). A stream of a file is not a handle,
// but stdout and stderr write to a file synchronously and hold nothing.
// In a worker, and under Bun and Deno, making the streams reopens nothing,
// and the hand-over looks at them as they are.
const listsHandles = ON_NODE && typeof process._getActiveHandles === 'function';
const seen = {};

if (listsHandles && onMainThread) {
  for (const name of ['stdin', 'stdout', 'stderr']) {
    const descriptor = Object.getOwnPropertyDescriptor(process, name);
    if (descriptor?.configurable !== true || typeof descriptor.get !== 'function') continue;
    Object.defineProperty(process, name, {
      ...descriptor,
      get() {
        seen[name] = Reflect.apply(descriptor.get, this, []);
        return seen[name];
      },
    });
  }
}

function madeOutput() {
  if (!listsHandles || !onMainThread) return [process.stdout, process.stderr];
  const made = process._getActiveHandles().filter((handle) => handle?._isStdio === true && (handle.fd === 1 || handle.fd === 2));
  for (const stream of [seen.stdout, seen.stderr]) {
    if (stream !== undefined && !made.includes(stream)) made.push(stream);
  }
  return made;
}

// The stdin the script read from: the main thread's, made by now (before
// this module loaded, or since).
function madeInput() {
  if (!onMainThread) return undefined;
  if (!listsHandles) return ON_BUN ? process.stdin : undefined;
  if (seen.stdin !== undefined) return seen.stdin;
  return process._getActiveHandles().find((handle) => handle?.fd === 0 && typeof handle.read === 'function');
}

function holdsBytes(stream) {
  if (stream.destroyed || stream.writableFinished) return false;
  return stream.writableLength > 0 || stream.writableCorked > 0 || (unconfirmed.get(stream) ?? 0) > 0;
}

// The stream class's own write, taken before the script could wrap the
// stream's: a wrapper that drops its callback would hold the hand-over
// forever. A stream made by Node, so its class's code is loaded already.
let streamWrite;
const classWrite = () => (streamWrite ??= require('node:stream').Writable.prototype.write);

// Resolves once every byte written to `stream` so far has reached its
// descriptor, or the stream has failed (its bytes are then lost whatever
// happens next). An empty write queues behind the bytes in flight, so its
// callback comes after theirs.
function settle(stream) {
  return new Promise((resolve) => {
    const done = () => {
      stream.off('close', done);
      stream.off('finish', done);
      stream.off('error', done);
      onConfirmed.delete(confirmed);
      resolve();
    };
    const confirmed = () => {
      if (unconfirmed.get(stream) === 0) done();
    };
    stream.once('close', done);
    stream.once('error', done);
    if (stream.writableEnded) {
      stream.once('finish', done);
      return;
    }
    while (stream.writableCorked > 0) stream.uncork();
    if ((unconfirmed.get(stream) ?? 0) > 0) {
      onConfirmed.add(confirmed);
      return;
    }
    Reflect.apply(classWrite(), stream, ['', done]);
  });
}

// A stream that fails (a reader that went away) would otherwise end the
// process with an unhandled 'error' before the program starts; with a
// listener of ours it counts as settled, as its bytes are lost either way.
// The listener stays from the first look until the exec or its failure:
// Node emits a write's error on a later tick, which may come after the
// streams were found empty. Only the listener is removed after a failure:
// the error stays on the stream for the caller.
function ignoreErrors() {
  return undefined;
}

// Takes the streams' errors from here on (see ignoreErrors); called before
// anything is awaited. Returns the streams and what takes the listeners off
// again.
function watchOutput() {
  const streams = madeOutput();
  for (const stream of streams) stream.on('error', ignoreErrors);
  const release = () => {
    for (const stream of streams) stream.off('error', ignoreErrors);
  };
  return { streams, release };
}

// Waits until the streams are empty, with a timer keeping the event loop
// alive meanwhile, so that the process cannot end before the hand-over or
// its failure.
async function flushOutput(streams) {
  let alive;
  try {
    // Other callbacks may write while we wait: loop until a synchronous look
    // finds the streams empty, since nothing runs between that look and the
    // exec.
    for (;;) {
      const busy = streams.filter(holdsBytes);
      if (busy.length === 0) return;
      alive ??= setInterval(() => {}, MAX_FD);
      await Promise.all(busy.map(settle));
    }
  } finally {
    clearInterval(alive);
  }
}

const NO_INPUT = { giveBack: 0, undo() {} };

// An fs.ReadStream (stdin on a file) may have a read in flight on the
// thread pool, which would move the offset after it was given back. Such a
// read ends within milliseconds; the wait is bounded all the same.
async function readSettled(stdin) {
  const until = Date.now() + 1000;
  while (stdin instanceof fs.ReadStream && stdin._readableState?.reading === true && Date.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// What Node read from fd 0 ahead of the script dies with the process, as a
// shell's `read` avoids by reading a byte at a time. On a file, the bytes
// process.stdin still holds are given back (fd 0 moved back over them);
// anything the script took from the stream and did not use (the lines a
// readline interface split off after the one it wanted) cannot be, so the
// script is told once.
// `canGiveBack`: whether the start moves fd 0 back (the native call does;
// JavaScript has no lseek).
async function inputReadAhead(canGiveBack = true) {
  const stdin = madeInput();
  const read = stdin?.bytesRead;
  if (typeof read !== 'number' || read === 0 || stdin.readableEnded || stdin.destroyed) return NO_INPUT;
  const flowing = stdin.readableFlowing === true;
  stdin.pause();
  await readSettled(stdin);
  let giveBack = 0;
  let seekable = false;
  try {
    const stat = fs.fstatSync(0);
    seekable = stat.isFile() || stat.isBlockDevice();
  } catch {
    seekable = false;
  }
  if (seekable && canGiveBack) giveBack = Math.min(stdin.readableLength, MAX_FD);
  const given = seekable && canGiveBack ? `; fd 0 is moved back over the ${giveBack} of them that process.stdin still held` : '';
  process.emitWarning(
    `handoff(): Node has read ${read} bytes from stdin before the hand-over; ` +
      `the program does not see what the script read and did not consume${given}. ` +
      'Read with fs.readSync, a byte at a time, to leave the rest to the program.',
    { type: 'ExecHandoffWarning', code: 'EXEC_HANDOFF_STDIN_READ_AHEAD' },
  );
  // The warning is written on the next tick; the flush after this waits
  // for its bytes.
  await new Promise((resolve) => process.nextTick(resolve));
  return {
    giveBack,
    undo() {
      if (flowing) stdin.resume();
    },
  };
}

// A raw terminal: the native call resets it from libuv's own record where
// the host is Node. Bun and Deno have no such record to reach, so the
// stream they have is asked, as the script would.
function rawStdin() {
  if (ON_NODE || !onMainThread) return null;
  const stdin = process.stdin;
  return stdin?.isTTY === true && stdin.isRaw === true ? stdin : null;
}

// The whole wait of a strategy without the native call, then its start:
// `start()` returns (or resolves to) the error of a failed start, or
// undefined once the program runs. The read-ahead is not given back (no
// lseek in JavaScript); a paused stdin flows again only after a failure.
async function startWhenSettled(start) {
  const output = watchOutput();
  let input = NO_INPUT;
  let started = false;
  let error;
  try {
    input = await inputReadAhead(false);
    await flushOutput(output.streams);
    error = await start();
    started = error === undefined;
  } finally {
    output.release();
    if (!started) input.undo();
  }
  return error;
}

// The raw terminal a strategy without the native call puts back in its
// mode itself: the stdin stream the script made raw, on any host.
function rawInput() {
  if (!onMainThread) return null;
  const stdin = ON_NODE ? madeInput() : process.stdin;
  return stdin?.isTTY === true && stdin.isRaw === true && typeof stdin.setRawMode === 'function' ? stdin : null;
}

module.exports = { ON_NODE, NO_INPUT, watchOutput, flushOutput, inputReadAhead, rawStdin, rawInput, startWhenSettled };
