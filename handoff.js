'use strict';

// handoff(file, args, { env, cwd, keepFds }): the process handed over to a
// program the way a shell's `exec` does it. Node writes to a pipe or socket
// asynchronously, so bytes that process.stdout and process.stderr still hold
// would vanish with the process image; a terminal left in raw mode would stay
// raw for the program. The rest (blocking standard descriptors, close-on-exec,
// the signals Node ignores, the thread's signal mask, the directory and the
// environment block) is one native call, which puts back what it changed if
// the exec fails.

const fs = require('node:fs');
const { handover } = require('./lib/handover.js');
const relay = require('./lib/relay.js');
const { invalidArgType, invalidArgValue, outOfRange } = require('./lib/node_errors.js');

const MAX_FD = 2 ** 31 - 1;
const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;

function checkString(value, name) {
  if (typeof value !== 'string') throw invalidArgType(name, 'string', value);
  if (value.includes('\u0000')) throw invalidArgValue(name, value, 'must be a string without null bytes');
  return value;
}

function checkObject(value, name) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw invalidArgType(name, 'object', value);
  }
  return value;
}

function checkArray(value, name) {
  if (!Array.isArray(value)) throw invalidArgType(name, 'Array', value);
  return value;
}

// Every read below happens once, into values handed to the native call, so a
// getter cannot show the checks one value and the call another.
function argumentList(args) {
  checkArray(args, 'args');
  const list = [];
  for (let index = 0; index < args.length; index += 1) {
    list.push(checkString(args[index], `args[${index}]`));
  }
  return list;
}

function descriptorList(keepFds) {
  if (keepFds === undefined) return [];
  checkArray(keepFds, 'options.keepFds');
  const list = [];
  for (let index = 0; index < keepFds.length; index += 1) {
    const name = `options.keepFds[${index}]`;
    const fd = keepFds[index];
    if (typeof fd !== 'number') throw invalidArgType(name, 'number', fd);
    if (!Number.isInteger(fd)) throw outOfRange(name, 'an integer', fd);
    if (fd < 0 || fd > MAX_FD) throw outOfRange(name, `>= 0 && <= ${MAX_FD}`, fd);
    list.push(fd);
  }
  return list;
}

// The environment block: "NAME=value" for each own enumerable string key, in
// the object's order, as child_process and process.execve build it.
function environmentBlock(env) {
  checkObject(env, 'options.env');
  const block = [];
  for (const [key, value] of Object.entries(env)) {
    if (key === '' || key.includes('=') || key.includes('\u0000')) {
      throw invalidArgValue('options.env', key, "must have keys that are not empty and hold no '=' or null bytes");
    }
    const name = IDENTIFIER.test(key) ? `options.env.${key}` : `options.env[${JSON.stringify(key)}]`;
    block.push(`${key}=${checkString(value, name)}`);
  }
  return block;
}

function request(file, args, options) {
  checkString(file, 'file');
  const argv = argumentList(args);
  if (options === undefined) options = {};
  checkObject(options, 'options');
  const { env, cwd, keepFds } = options;
  const keep = descriptorList(keepFds);
  const block = environmentBlock(env === undefined ? process.env : env);
  const directory = cwd === undefined ? undefined : checkString(cwd, 'options.cwd');
  return { argv, block, directory, keep };
}

// Bun queues a write to a pipe inside the runtime and shows nothing of it on
// the stream: writableLength stays 0, and an empty write calls back at once,
// ahead of the bytes still queued. The write's own callback is the one sign
// that its bytes have left, so under Bun every write to the two streams is
// counted from here on until its callback. Writes made before this module
// was loaded are not seen.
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

if (process.versions.bun !== undefined) {
  for (const stream of [process.stdout, process.stderr]) countWrites(stream);
}

function holdsBytes(stream) {
  if (stream.destroyed || stream.writableFinished) return false;
  return stream.writableLength > 0 || stream.writableCorked > 0 || (unconfirmed.get(stream) ?? 0) > 0;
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
      onConfirmed.delete(confirmed);
      resolve();
    };
    const confirmed = () => {
      if (unconfirmed.get(stream) === 0) done();
    };
    stream.once('close', done);
    if (stream.writableEnded) {
      stream.once('finish', done);
      return;
    }
    while (stream.writableCorked > 0) stream.uncork();
    if ((unconfirmed.get(stream) ?? 0) > 0) {
      onConfirmed.add(confirmed);
      return;
    }
    stream.write('', done);
  });
}

// A stream that fails during the wait (a reader that went away) would
// otherwise end the process with an unhandled 'error' before the program
// starts; with a listener of ours it counts as settled, as its bytes are
// lost either way. Only the listener is removed after: the error stays on
// the stream for the caller if the hand-over fails.
function ignoreErrors() {
  return undefined;
}

async function flushOutput() {
  const streams = [process.stdout, process.stderr];
  for (const stream of streams) stream.on('error', ignoreErrors);
  try {
    // Other callbacks may write while we wait: loop until a synchronous look
    // finds both streams empty, since nothing runs between that look and
    // the exec.
    for (;;) {
      const busy = streams.filter(holdsBytes);
      if (busy.length === 0) return;
      await Promise.all(busy.map(settle));
    }
  } finally {
    for (const stream of streams) stream.off('error', ignoreErrors);
  }
}

// Whether Node has opened fd 0 as process.stdin, without opening it:
// looking at process.stdin opens it, and on a terminal reopens the device.
// A pipe or terminal Node has opened is non-blocking, and raw mode needs an
// opened stdin.
function stdinOpened() {
  let info;
  try {
    info = fs.readFileSync('/proc/self/fdinfo/0', 'latin1');
  } catch {
    return false;
  }
  const match = /^flags:\s*([0-7]+)$/m.exec(info);
  return match !== null && (Number.parseInt(match[1], 8) & fs.constants.O_NONBLOCK) !== 0;
}

// The native error's `syscall` and `errno` made into the system error Node's
// own calls give, naming the program; the native error stays as `cause`.
function startError(native, file, directory) {
  if (typeof native?.syscall !== 'string') return native;
  // "execve 'prog'", or the step before it that failed: "chdir '/dir'",
  // "fcntl 7", then the program it was for.
  let subject = '';
  if (native.syscall === 'chdir') subject = ` '${directory}'`;
  else if (native.fd !== undefined) subject = ` ${native.fd}`;
  const call = native.syscall === 'execve' ? `execve '${file}'` : `${native.syscall}${subject}, starting '${file}'`;
  const description = native.message.slice(native.message.indexOf(': ') + 2);
  const error = new Error(`${native.code}: ${description}, ${call}`, { cause: native });
  error.errno = -native.errno;
  error.code = native.code;
  error.syscall = native.syscall;
  error.path = file;
  if (native.fd !== undefined) error.fd = native.fd;
  return error;
}

// A checked request, { file, args, env (the block), cwd, keepFds }, handed
// over on this thread once nothing is left to wait for.
function handOver({ file, args, env, cwd, keepFds }) {
  const stdin = stdinOpened() ? process.stdin : null;
  const wasRaw = stdin !== null && stdin.isTTY === true && stdin.isRaw === true;
  if (wasRaw) stdin.setRawMode(false);
  try {
    handover(file, args, env, cwd, keepFds);
  } catch (error) {
    if (wasRaw) stdin.setRawMode(true);
    throw startError(error, file, cwd);
  }
}

// On the main thread, for its own calls and for a worker's through the
// relay, which may call the hand-over off once the flush is over.
async function perform(checked, mayProceed) {
  await flushOutput();
  if (mayProceed !== undefined && !mayProceed()) return;
  handOver(checked);
}

async function handoff(file, args, options) {
  const { argv, block, directory, keep } = request(file, args, options);
  const checked = { file, args: argv, env: block, cwd: directory, keepFds: keep };
  if (relay.onMainThread) return perform(checked);
  const relayed = await relay.viaMainThread(checked);
  if (relayed !== false) return relayed;
  // The main thread cannot take part; the relay has waited for this
  // worker's output as long as the main thread's loop allowed.
  return handOver(checked);
}

if (relay.onMainThread) relay.serve(perform);

module.exports = { handoff };
