'use strict';

// handoff(file, args, { env, cwd, keepFds }): the process handed over to a
// program the way a shell's `exec` does it. Node writes to a pipe or socket
// asynchronously, so bytes that process.stdout and process.stderr still hold
// would vanish with the process image; a terminal left in raw mode would stay
// raw for the program. The rest (blocking standard descriptors, close-on-exec,
// the signals Node ignores, the thread's signal mask, the terminal's mode,
// the directory and the environment block) is one native call, which puts
// back what it changed if the exec fails.
//
// Nothing is loaded or made on the way that the call does not need: the
// error helpers only for an error, no stream that the script never made.

const fs = require('node:fs');
const { handover } = require('./lib/handover.js');
const { entrypointOptions, strategyPlan, unknownCredentialError } = require('./lib/entrypoint_options.js');
const relay = require('./lib/relay.js');

let errorHelpers;
const nodeErrors = () => (errorHelpers ??= require('./lib/node_errors.js'));

const MAX_FD = 2 ** 31 - 1;
const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;
const ON_BUN = process.versions.bun !== undefined;
const ON_NODE = !ON_BUN && process.versions.deno === undefined;

// The bits of the native call's `flags`.
const ORDER_AS_PROCESS = 1;
const RESET_TERMINAL = 2;


function checkString(value, name) {
  if (typeof value !== 'string') throw nodeErrors().invalidArgType(name(), 'string', value);
  if (value.includes('\u0000')) {
    throw nodeErrors().invalidArgValue(name(), value, 'must be a string without null bytes');
  }
  return value;
}

function checkObject(value, name) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw nodeErrors().invalidArgType(name, 'object', value);
  }
  return value;
}

function checkArray(value, name) {
  if (!Array.isArray(value)) throw nodeErrors().invalidArgType(name, 'Array', value);
  return value;
}

const named = (name) => () => name;

// Every read below happens once, into values handed to the native call, so a
// getter cannot show the checks one value and the call another. A name for
// an error is built only once there is an error.
function argumentList(args) {
  checkArray(args, 'args');
  const list = new Array(args.length);
  for (let index = 0; index < args.length; index += 1) {
    list[index] = checkString(args[index], () => `args[${index}]`);
  }
  return list;
}

function descriptorList(keepFds) {
  if (keepFds === undefined) return [];
  checkArray(keepFds, 'options.keepFds');
  const list = [];
  for (let index = 0; index < keepFds.length; index += 1) {
    const fd = keepFds[index];
    if (typeof fd !== 'number' || !Number.isInteger(fd) || fd < 0 || fd > MAX_FD) {
      const name = `options.keepFds[${index}]`;
      if (typeof fd !== 'number') throw nodeErrors().invalidArgType(name, 'number', fd);
      if (!Number.isInteger(fd)) throw nodeErrors().outOfRange(name, 'an integer', fd);
      throw nodeErrors().outOfRange(name, `>= 0 && <= ${MAX_FD}`, fd);
    }
    list.push(fd);
  }
  return list;
}

// The environment block: "NAME=value" for each own enumerable string key, in
// the object's order, as child_process and process.execve build it; a key
// whose value is undefined is left out, as child_process leaves it out, so
// that { ...process.env, FOO: undefined } unsets FOO.
function environmentBlock(env) {
  checkObject(env, 'options.env');
  const block = [];
  for (const [key, value] of Object.entries(env)) {
    if (value === undefined) continue;
    if (key === '' || key.includes('=') || key.includes('\u0000')) {
      throw nodeErrors().invalidArgValue(
        'options.env',
        key,
        "must have keys that are not empty and hold no '=' or null bytes",
      );
    }
    checkString(value, () => (IDENTIFIER.test(key) ? `options.env.${key}` : `options.env[${JSON.stringify(key)}]`));
    block.push(`${key}=${value}`);
  }
  return block;
}

// Options are read as own properties only, as child_process reads them, so
// that a property someone put on Object.prototype steers nothing.
const NO_OPTIONS = Object.freeze({ __proto__: null });
const own = (options, name) => (Object.hasOwn(options, name) ? options[name] : undefined);

// Node's permission model denies child processes unless
// --allow-child-process is given; process.execve and spawnSync refuse then,
// and so does the hand-over, which starts a program as they do.
function checkPermission(file) {
  if (process.permission === undefined || process.permission.has('child')) return;
  const error = new Error('Access to this API has been restricted. Use --allow-child-process to manage permissions.');
  error.code = 'ERR_ACCESS_DENIED';
  error.permission = 'ChildProcess';
  error.resource = file;
  throw error;
}

// The request: everything the hand-over needs, checked, as a plain object
// that a structured clone carries to the main thread unchanged.
//   file      the program, looked up along env's PATH when it has no slash
//   args      its whole argument vector
//   env       null: the process's own environment block, as it stands (the
//             main thread's default); else the "NAME=value" strings
//   envOrder  'given': env in its own order; 'process': env is a worker's
//             process.env, put natively in the order in which the process
//             environment holds those names, the others after
//   cwd       the directory to start in, or undefined
//   keepFds   descriptors besides 0, 1 and 2 to pass on
//   user, homeGiven, stdio, noNewPrivileges   see lib/entrypoint_options.js
function request(file, args, options) {
  checkString(file, named('file'));
  const argv = argumentList(args);
  if (options === undefined) options = NO_OPTIONS;
  checkObject(options, 'options');
  const keepFds = descriptorList(own(options, 'keepFds'));
  const env = own(options, 'env');
  const cwd = own(options, 'cwd');
  let block = null;
  let envOrder = 'given';
  if (env !== undefined) {
    block = environmentBlock(env);
  } else if (!relay.onMainThread) {
    block = environmentBlock(process.env);
    envOrder = 'process';
  }
  if (cwd !== undefined) checkString(cwd, named('options.cwd'));
  const entrypoint = entrypointOptions(options, block, env !== undefined);
  checkPermission(file);
  return { file, args: argv, env: block, envOrder, cwd, keepFds, ...entrypoint };
}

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

if (listsHandles && relay.onMainThread) {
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
  if (!listsHandles || !relay.onMainThread) return [process.stdout, process.stderr];
  const made = process._getActiveHandles().filter((handle) => handle?._isStdio === true && (handle.fd === 1 || handle.fd === 2));
  for (const stream of [seen.stdout, seen.stderr]) {
    if (stream !== undefined && !made.includes(stream)) made.push(stream);
  }
  return made;
}

// The stdin the script read from: the main thread's, made by now (before
// this module loaded, or since).
function madeInput() {
  if (!relay.onMainThread) return undefined;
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
async function inputReadAhead() {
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
  if (seekable) giveBack = Math.min(stdin.readableLength, MAX_FD);
  const given = seekable ? `; fd 0 is moved back over the ${giveBack} of them that process.stdin still held` : '';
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
  if (ON_NODE || !relay.onMainThread) return null;
  const stdin = process.stdin;
  return stdin?.isTTY === true && stdin.isRaw === true ? stdin : null;
}

// The system error Node's own calls give, from the native record ({ code,
// errno (the C value), syscall, description, fd, path }), in libuv's words
// where the host has them.
let systemErrors;

function systemError(failure, subject, path) {
  systemErrors ??= require('node:util').getSystemErrorMap?.() ?? new Map();
  const [code, description] = systemErrors.get(-failure.errno) ?? [failure.code, failure.description];
  const error = new Error(`${code}: ${description}, ${subject}`, { cause: failure });
  error.errno = -failure.errno;
  error.code = code;
  error.syscall = failure.syscall;
  if (path !== undefined) error.path = path;
  if (failure.fd !== undefined) error.fd = failure.fd;
  return error;
}

// "execve 'prog'", or the step before it that failed, then the program it
// was for: "chdir '/dir', starting 'prog'" (with the directory as `path`, as
// process.chdir has it), "fcntl 7, starting 'prog'".
function startError(failure, file, directory) {
  let error;
  if (failure.syscall === 'execve') {
    error = systemError(failure, `execve '${file}'`, file);
  } else if (failure.syscall === 'chdir') {
    error = systemError(failure, `chdir '${directory}', starting '${file}'`, directory);
  } else {
    const subject = failure.fd === undefined ? '' : ` ${failure.fd}`;
    error = systemError(failure, `${failure.syscall}${subject}, starting '${file}'`, file);
  }
  const lost = failure.directoryNotRestored;
  if (lost !== undefined) {
    // The exec failed after the directory was entered, and the way back
    // failed too: the process runs on in `cwd`.
    const where = lost.path === undefined ? '' : ` '${lost.path}'`;
    error.directoryNotRestored = systemError(lost, `${lost.syscall}${where}`, lost.path);
    error.message += `; the working directory stays '${directory}': ${error.directoryNotRestored.message}`;
    // Node's main thread keeps process.cwd() in a cache that only
    // process.chdir clears; '.' clears it and changes nothing.
    if (relay.onMainThread) {
      try {
        process.chdir('.');
      } catch {
        // A directory removed meanwhile: the cache is Node's to mend.
      }
    }
  }
  return error;
}

// The start itself, once nothing is left to wait for: the terminal step and
// the native call. Returns the error of a failed start.
function start(request, giveBack) {
  const raw = rawStdin();
  if (raw !== null) raw.setRawMode(false);
  try {
    const native = strategyPlan('native', request);
    let flags = native.flags | (request.envOrder === 'process' ? ORDER_AS_PROCESS : 0);
    if (ON_NODE) flags |= RESET_TERMINAL;
    const failure = handover(
      request.file,
      request.args,
      request.env ?? undefined,
      request.cwd,
      request.keepFds,
      flags,
      giveBack,
      native.user,
      native.stdio,
    );
    return unknownCredentialError(failure) ?? startError(failure, request.file, request.cwd);
  } finally {
    if (raw !== null) raw.setRawMode(true);
  }
}

// The whole hand-over of a request on this thread, for the main thread's
// own calls and, through the relay, for a worker's: the relay may call a
// worker's request off once the waits are over, before anything changes
// (mayProceed). Never resolves otherwise; rejects with the final error when
// the program cannot be started, the process then as it was.
async function perform(request, mayProceed) {
  const output = watchOutput();
  let input = NO_INPUT;
  let error;
  try {
    input = await inputReadAhead();
    await flushOutput(output.streams);
    if (mayProceed !== undefined && !mayProceed()) return;
    error = start(request, input.giveBack);
  } finally {
    output.release();
    input.undo();
  }
  throw error;
}

async function handoff(file, args, options) {
  const checked = request(file, args, options);
  if (relay.onMainThread) return perform(checked);
  // The main thread settles as its perform did; it comes back here only
  // when it cannot take part, having waited for this worker's output as
  // long as the main thread's loop allowed: there is nothing left to flush.
  const relayed = await relay.viaMainThread(checked);
  if (relayed !== false) return relayed;
  throw start(checked, 0);
}

if (relay.onMainThread) relay.serve(perform);

module.exports = { handoff };
