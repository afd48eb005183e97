'use strict';

// handoff(file, args, { keepFds }): execvp with the traps of an exec from
// Node taken care of. Node writes to a pipe or socket asynchronously, so
// bytes that process.stdout and process.stderr still hold would vanish with
// the process image; the standard descriptors Node opened are non-blocking; a
// terminal left in raw mode would stay raw for the program; and Node marks
// descriptors 0, 1 and 2 close-on-exec.

const fs = require('node:fs');
const util = require('node:util');
const { execvp, doNotCloseOnExit } = require('./index.js');

const MAX_FD = 2 ** 31 - 1;

function describe(value) {
  return util.inspect(value, { depth: 0, breakLength: Infinity, maxArrayLength: 4, maxStringLength: 40 });
}

function invalid(code, message) {
  const error = new TypeError(message);
  error.code = code;
  return error;
}

// Returns the descriptors to keep, or throws; reads every entry once, so a
// getter cannot hand validation one value and doNotCloseOnExit another.
function keptDescriptors(options) {
  if (options === undefined) return [];
  if (typeof options !== 'object' || options === null || Array.isArray(options)) {
    throw invalid('ObjectExpected', `handoff: options must be an object, got ${describe(options)}`);
  }
  const { keepFds } = options;
  if (keepFds === undefined) return [];
  if (!Array.isArray(keepFds)) {
    throw invalid('ArrayExpected', `handoff: options.keepFds must be an array, got ${describe(keepFds)}`);
  }
  const fds = [];
  for (let index = 0; index < keepFds.length; index += 1) {
    const fd = keepFds[index];
    if (typeof fd !== 'number') {
      throw invalid(
        'NumberExpected',
        `handoff: options.keepFds[${index}] must be a number, got ${describe(fd)}`,
      );
    }
    if (!Number.isInteger(fd) || fd < 0 || fd > MAX_FD) {
      throw invalid(
        'InvalidArg',
        `handoff: options.keepFds[${index}] must be an integer from 0 to ${MAX_FD}, got ${describe(fd)}`,
      );
    }
    fds.push(fd);
  }
  return fds;
}

// Whether the open file of `fd` is non-blocking, from the kernel's view;
// null when that cannot be read.
function nonBlocking(fd) {
  let info;
  try {
    info = fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'latin1');
  } catch {
    return null;
  }
  const match = /^flags:\s*([0-7]+)$/m.exec(info);
  return match === null ? null : (Number.parseInt(match[1], 8) & fs.constants.O_NONBLOCK) !== 0;
}

function holdsBytes(stream) {
  if (stream.destroyed || stream.writableFinished) return false;
  return stream.writableLength > 0 || stream.writableCorked > 0;
}

// Resolves once every byte written to `stream` so far has reached its
// descriptor, or the stream has failed (its bytes are then lost whatever
// happens next). An empty write queues behind the bytes in flight, so its
// callback comes after theirs.
function settle(stream) {
  return new Promise((resolve) => {
    const done = () => {
      stream.off('close', done);
      stream.off('finish', done);
      resolve();
    };
    stream.once('close', done);
    if (stream.writableEnded) {
      stream.once('finish', done);
      return;
    }
    while (stream.writableCorked > 0) stream.uncork();
    stream.write('', done);
  });
}

async function flushOutput() {
  // Other callbacks may write while we wait: loop until a synchronous look
  // finds both streams empty, since nothing runs between that look and the
  // exec.
  for (;;) {
    const busy = [process.stdout, process.stderr].filter(holdsBytes);
    if (busy.length === 0) return;
    await Promise.all(busy.map(settle));
  }
}

// Node opens a pipe, a socket or a terminal stdin that it uses as a standard
// stream non-blocking, and the flag lives in the open file, which the program
// inherits: a program that does not expect it fails with EAGAIN as soon as a
// write finds the pipe full or a read finds no input yet. Node has no public
// call to clear it; the stream handle's setBlocking, which Node itself uses
// for terminals, does. Returns what to undo if the exec fails: the handles
// whose descriptor was non-blocking before.
function makeBlocking(entries) {
  const undo = [];
  for (const { stream, wasNonBlocking } of entries) {
    const handle = stream._handle;
    if (handle == null || typeof handle.setBlocking !== 'function') continue;
    if (handle.setBlocking(true) === 0 && wasNonBlocking !== false) undo.push(handle);
  }
  return undo;
}

async function handoff(file, args, options) {
  const keepFds = keptDescriptors(options);
  // Read before the streams are looked at: looking at one opens it.
  const output = [{ wasNonBlocking: nonBlocking(1) }, { wasNonBlocking: nonBlocking(2) }];
  await flushOutput();
  output[0].stream = process.stdout;
  output[1].stream = process.stderr;
  // Opening stdin would make it non-blocking, and on a terminal reopen it, so
  // it is looked at only when Node has opened it already: a pipe or terminal
  // Node has opened is non-blocking, and raw mode needs an opened stdin.
  const stdinNonBlocking = nonBlocking(0);
  const stdin = stdinNonBlocking === false ? null : process.stdin;
  const wasRaw = stdin !== null && stdin.isTTY === true && stdin.isRaw === true;
  const entries = stdin === null ? output : [{ stream: stdin, wasNonBlocking: stdinNonBlocking }, ...output];
  let undo = [];
  try {
    if (wasRaw) stdin.setRawMode(false);
    undo = makeBlocking(entries);
    for (const fd of [0, 1, 2, ...keepFds]) doNotCloseOnExit(fd);
    execvp(file, args);
  } catch (error) {
    // The process goes on as the caller left it, except that the descriptors
    // already kept stay without close-on-exec: Node has no call that sets
    // the flag again.
    for (const handle of undo) handle.setBlocking(false);
    if (wasRaw) stdin.setRawMode(true);
    throw error;
  }
}

module.exports = { handoff };
