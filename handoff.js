'use strict';

// handoff(file, args, { keepFds }): execvp with the traps of an exec from
// Node taken care of. Node writes to a pipe or socket asynchronously, so
// bytes that process.stdout and process.stderr still hold would vanish with
// the process image; a terminal left in raw mode would stay raw for the
// program; and Node marks descriptors 0, 1 and 2 close-on-exec.

const fs = require('node:fs');
const tty = require('node:tty');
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

// Node opens process.stdin, process.stdout and process.stderr lazily, and
// opening one on a pipe, a socket or a terminal (stdin) makes the descriptor
// non-blocking, a flag the program would inherit and that Node offers no way
// to clear. Writes are asynchronous only on a non-blocking descriptor (files
// and terminal output are written synchronously), and raw mode can only have
// been set through an opened stdin, which is non-blocking. So a standard
// descriptor that is still blocking holds nothing to wait for and is left
// alone. When the kernel's view cannot be read, the stream is looked at.
function nonBlocking(fd) {
  let info;
  try {
    info = fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'latin1');
  } catch {
    return true;
  }
  const match = /^flags:\s*([0-7]+)$/m.exec(info);
  return match === null || (Number.parseInt(match[1], 8) & fs.constants.O_NONBLOCK) !== 0;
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

async function flushStandardStreams() {
  const streams = [];
  if (nonBlocking(1)) streams.push(process.stdout);
  if (nonBlocking(2)) streams.push(process.stderr);
  // Other callbacks may write while we wait: loop until a synchronous look
  // finds both empty, since nothing runs between that look and the exec.
  for (;;) {
    const busy = streams.filter(holdsBytes);
    if (busy.length === 0) return;
    await Promise.all(busy.map(settle));
  }
}

async function handoff(file, args, options) {
  const keepFds = keptDescriptors(options);
  await flushStandardStreams();
  const stdin = tty.isatty(0) && nonBlocking(0) ? process.stdin : null;
  const wasRaw = stdin !== null && stdin.isRaw === true;
  try {
    if (wasRaw) stdin.setRawMode(false);
    for (const fd of [0, 1, 2, ...keepFds]) doNotCloseOnExit(fd);
    execvp(file, args);
  } catch (error) {
    // The process goes on: give the terminal back the mode the caller set.
    // The descriptors already kept stay without close-on-exec; Node has no
    // call that sets the flag again.
    if (wasRaw) stdin.setRawMode(true);
    throw error;
  }
}

module.exports = { handoff };
