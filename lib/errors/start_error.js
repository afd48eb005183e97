'use strict';

// The error a failed start rejects with, under every strategy: the system
// error Node's own calls give, with `code`, `errno`, `syscall` and `path` in
// libuv's words. The native call reports a record ({ code, errno (the C
// value), syscall, description, fd, path }); the strategies written in
// JavaScript make the same record (failure()) from an errno name.

// As relay.js tells it, without loading the relay.
const onMainThread = process.chdir?.disabled !== true;

// libuv's errors by their negated number: [code, description].
let systemErrors;
const errorMap = () => (systemErrors ??= require('node:util').getSystemErrorMap?.() ?? new Map());

function systemError(failure, subject, path) {
  const systemErrors = errorMap();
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
    if (onMainThread) {
      try {
        process.chdir('.');
      } catch {
        // A directory removed meanwhile: the cache is Node's to mend.
      }
    }
  }
  return error;
}

// The native record of a failure that JavaScript found: `code` an errno
// name ("ENOENT"), with libuv's number and description for it. libuv's
// number is the C value negated on POSIX, its own on Windows; the record
// holds it as the C library's (positive), as the native record does.
let numbers;
function failure(code, syscall) {
  if (numbers === undefined) {
    numbers = new Map();
    for (const [number, [name]] of errorMap()) numbers.set(name, -number);
  }
  const errno = numbers.get(code) ?? require('node:os').constants.errno[code] ?? 0;
  const description = errorMap().get(-errno)?.[1] ?? code;
  return { code, errno, syscall, description };
}

// The record of a system error a Node call threw (process.chdir's), or
// undefined for an error that names no errno.
function failureOf(error, syscall) {
  if (typeof error?.code !== 'string' || !Object.hasOwn(require('node:os').constants.errno, error.code)) return undefined;
  const record = failure(error.code, syscall);
  // A directory's record names it, as the native record of the way back does.
  if (syscall === 'chdir' && typeof error.path === 'string') record.path = error.path;
  return record;
}

module.exports = { systemError, startError, failure, failureOf };
