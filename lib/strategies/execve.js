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
//
// `user` is honoured as 'uid:gid' with HOME in options.env, which need no
// user database (entrypoint_options.js): process.setgroups, setgid and
// setuid, which the C library applies to every thread, then the exec. The
// program is found along PATH by the user's rights first; once setuid has
// run there is no way back, and an exec that fails then ends the process.

const { rawInput, startWhenSettled } = require('../io/pending_output.js');
const { findProgram, binaryFile, pathOf, environmentObject, SearchFailure, SHELL } = require('../search/program_search.js');
const { startError, failure, failureOf } = require('../errors/start_error.js');
const { refuseUnsupported } = require('./unsupported_options.js');

const onMainThread = process.chdir?.disabled !== true;

// Node ignores SIGPIPE and SIGXFSZ, and an exec passes an ignored signal on
// as ignored: a program that writes to a closed pipe would go on instead of
// ending, as it does when a shell starts it. A signal that has a handler is
// reset to its default by the exec, so each gets one that does nothing,
// which stays after a failed start (it acts as the ignoring did; taking it
// off again would leave the default, which would end Node at a closed pipe).
const RESET_BY_EXEC = ['SIGPIPE', 'SIGXFSZ'];
function nothing() {}

function catchIgnoredSignals() {
  for (const signal of RESET_BY_EXEC) {
    if (!process.listeners(signal).includes(nothing)) process.on(signal, nothing);
  }
}

// The user's ids for the program, or the record of why they cannot be
// taken; only setuid cannot be undone, so a refusal of setgroups or setgid
// (root without CAP_SETGID) and one of setuid (without CAP_SETUID) leave the
// process as it was.
function becomeUser(identity) {
  const groups = process.getgroups();
  const gid = process.getgid();
  const egid = process.getegid();
  let step = 'setgroups';
  try {
    process.setgroups(identity.groups);
    step = 'setgid';
    process.setgid(identity.gid);
    step = 'setuid';
    process.setuid(identity.uid);
    return undefined;
  } catch (error) {
    if (step !== 'setgroups') {
      process.setgid(gid);
      process.setegid(egid);
      process.setgroups(groups);
    }
    return failureOf(error, step) ?? failure('EPERM', step);
  }
}

// Past setuid a failed exec cannot give the process back to the caller,
// who is no longer who it was: the error in Node's words on stderr, and the
// status a shell's `exec` gives (127 when there is no such program, else
// 126).
function endAfterFailedExec(record, request) {
  const message = `exec-handoff: ${startError(record, request.file, request.cwd).message}\n`;
  try {
    require('node:fs').writeSync(2, message);
  } catch {
    // A closed stderr: the status alone tells.
  }
  process.exit(record.code === 'ENOENT' ? 127 : 126);
}

// Returns the error of a failed start; on success the process is gone.
// `umask`, when given, is the process's only for the exec itself: put back
// at once when it fails.
function start(request, identity, umask) {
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
  let changed = false;
  try {
    // A process that is not root may not change its ids, which the native
    // call tells before it looks for the program.
    if (identity !== undefined && process.geteuid() !== 0) throw new SearchFailure(failure('EPERM', 'setgroups'));
    const program = findProgram(request.file, request.args, pathOf(request.env), process.cwd(), identity);
    if (identity !== undefined) {
      const refused = becomeUser(identity);
      if (refused !== undefined) throw new SearchFailure(refused);
      changed = true;
    }
    catchIgnoredSignals();
    const env = environmentObject(request.env);
    const savedUmask = umask === undefined ? undefined : process.umask(umask);
    try {
      process.execve(program.file, program.args, env);
    } catch (error) {
      // Where a failed exec throws (Node 26, Bun), a file the kernel cannot
      // start runs under /bin/sh, as the C library's search does it; but not
      // a binary once the ids changed, which would end in the shell's
      // garbage rather than the exec's own error.
      if (error?.code !== 'ENOEXEC' || program.args[0] === SHELL || (changed && binaryFile(program.file))) throw error;
      process.execve(SHELL, [SHELL, program.file, ...program.args.slice(1)], env);
    } finally {
      // Past setuid the process ends; before it, it goes on as it was.
      if (savedUmask !== undefined && !changed) process.umask(savedUmask);
    }
    // A host whose execve returned without starting anything.
    record = failure('ENOEXEC', 'execve');
  } catch (error) {
    record = error instanceof SearchFailure ? error.record : failureOf(error, 'execve');
    if (record === undefined && !changed) {
      goBack(from);
      if (raw !== null) raw.setRawMode(true);
      throw error;
    }
  }
  if (changed) endAfterFailedExec(record ?? failure('ENOEXEC', 'execve'), request);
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
  const { identity, umask } = refuseUnsupported(request, 'execve', onMainThread, { keepFds: false });
  throw await startWhenSettled(() => start(request, identity, umask));
}

module.exports = { handoff };
