'use strict';

// The execve strategy: a POSIX system other than Linux (macOS, FreeBSD)
// where the runtime has process.execve (Node 22.15 and later, Bun). It does
// around the call what the native call does, as far as JavaScript can: it
// waits for pending output, puts a raw terminal back in its mode, enters
// `cwd` first and goes back to where it was on failure, and searches PATH
// along the request's environment with the native search's rules.
//
// Node 22 and 24 abort the process when the exec fails, where Node 26 and
// Bun throw, so every failure that can be told beforehand is told before
// the call (program_search.js): a missing program, one that is not a
// regular file, or one this process may not execute. What only the kernel
// can refuse (ENOEXEC for a binary of another machine, E2BIG) still aborts
// on Node 22 and 24. Node marks 0, 1 and 2 inheritable for the exec, and
// nothing else: descriptors besides them cannot be kept.

const { NO_INPUT, watchOutput, flushOutput, inputReadAhead, rawInput } = require('./pending_output.js');
const { findProgram, pathOf, environmentObject, SearchFailure } = require('./program_search.js');
const { startError, failure, failureOf } = require('./start_error.js');
const { refuseUnsupported } = require('./unsupported_options.js');

const onMainThread = process.chdir?.disabled !== true;

// Returns the error of a failed start; on success the process is gone.
function start(request) {
  const raw = rawInput();
  const from = request.cwd === undefined ? undefined : process.cwd();
  if (from !== undefined) {
    try {
      process.chdir(request.cwd);
    } catch (error) {
      const record = failureOf(error, 'chdir');
      if (record === undefined) throw error;
      return startError(record, request.file, request.cwd);
    }
  }
  if (raw !== null) raw.setRawMode(false);
  let record;
  try {
    const program = findProgram(request.file, request.args, pathOf(request.env));
    process.execve(program.file, program.args, environmentObject(request.env));
    // A host whose execve returned without starting anything.
    record = failure('ENOEXEC', 'execve');
  } catch (error) {
    record = error instanceof SearchFailure ? error.record : failureOf(error, 'execve');
    if (record === undefined) {
      goBack(from);
      if (raw !== null) raw.setRawMode(true);
      throw error;
    }
  }
  if (raw !== null) raw.setRawMode(true);
  const lost = goBack(from);
  if (lost !== undefined) record.directoryNotRestored = lost;
  return startError(record, request.file, request.cwd);
}

// Back to the directory the process was in: the record of the failure when
// it cannot go back.
function goBack(from) {
  if (from === undefined) return undefined;
  try {
    process.chdir(from);
    return undefined;
  } catch (error) {
    return failureOf(error, 'chdir') ?? failure('EIO', 'chdir');
  }
}

async function handoff(request) {
  refuseUnsupported(request, 'execve', onMainThread, { keepFds: false });
  const output = watchOutput();
  let input = NO_INPUT;
  let error;
  try {
    input = await inputReadAhead(false);
    await flushOutput(output.streams);
    error = start(request);
  } finally {
    output.release();
    input.undo();
  }
  throw error;
}

module.exports = { handoff };
