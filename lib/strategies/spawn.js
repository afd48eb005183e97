'use strict';

// The spawn strategy: where the process cannot be replaced (Windows, macOS
// on a Node without process.execve, Deno outside Linux), the program runs as
// a foreground child that the launcher mirrors: stdio inherited (or as
// options.stdio gives it), the signals a shell or a terminal sends
// forwarded, and the child's end made the launcher's own. Its exit code becomes the launcher's; a signal that
// killed it kills the launcher too, its default action restored first, so
// that the launcher's parent sees the status an exec would have shown. The
// launcher stays resident meanwhile, doing nothing but wait.
//
// A program that cannot start is refused before anything has changed, with
// the error the other strategies give: the search is done here first
// (program_search.js on POSIX, windows_command.js on Windows), and a start
// that fails all the same (a file removed meanwhile) rejects with the
// runtime's error in the same shape.
//
// On Windows a console's Ctrl+C and Ctrl+Break reach every process attached
// to it, the child among them, and the system has no other signals to send:
// a forwarded one would only terminate the child (TerminateProcess). So
// there the launcher only keeps itself from dying of them.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { rawInput, startWhenSettled } = require('../io/pending_output.js');
const { findProgram, pathOf, environmentObject, SearchFailure } = require('../search/program_search.js');
const { refuseUnsupported } = require('./unsupported_options.js');

// Each loaded where it is needed: the error's words for a failure alone,
// the Windows rules on Windows alone.
const errors = () => require('../errors/start_error.js');
const windows = () => require('../search/windows_command.js');

const onMainThread = process.chdir?.disabled !== true;
const ON_WINDOWS = process.platform === 'win32';
const ON_NODE = process.versions.bun === undefined && process.versions.deno === undefined;
const FORWARDED = ON_WINDOWS
  ? ['SIGINT', 'SIGBREAK', 'SIGHUP', 'SIGTERM', 'SIGWINCH']
  : ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2', 'SIGWINCH'];

// { file, argv0, args, windowsVerbatimArguments } to spawn, `args` without
// argv[0].
function command(request, env) {
  const cwd = request.cwd === undefined ? process.cwd() : path.resolve(request.cwd);
  if (request.cwd !== undefined) enterable(cwd);
  if (!ON_WINDOWS) {
    const program = findProgram(request.file, request.args, pathOf(request.env), cwd);
    return { file: program.file, argv0: program.args[0], args: program.args.slice(1), windowsVerbatimArguments: false };
  }
  const entryOf = (candidate) => {
    try {
      const stat = fs.statSync(candidate);
      if (stat.isFile()) return 'file';
      return stat.isDirectory() ? 'directory' : undefined;
    } catch {
      return undefined;
    }
  };
  // Windows looks its variables up in any case.
  const lookup = (name) => Object.entries(env).find(([key]) => key.toUpperCase() === name)?.[1];
  const { program, code } = windows().findWindowsProgram(request.file, { PATH: lookup('PATH'), PATHEXT: lookup('PATHEXT'), cwd }, entryOf);
  if (program === undefined) throw new SearchFailure(errors().failure(code, 'execve'));
  return windows().windowsCommand(program, request.args.slice(1), lookup('COMSPEC') ?? 'cmd.exe');
}

// The directory the child is to start in must be one, as the chdir of the
// other strategies finds before they start anything.
function enterable(directory) {
  let stat;
  try {
    stat = fs.statSync(directory);
    // One this process may not search cannot be entered either.
    if (stat.isDirectory()) fs.accessSync(directory, fs.constants.X_OK);
  } catch (error) {
    const record = errors().failureOf(error, 'chdir');
    if (record === undefined) throw error;
    throw new SearchFailure(record);
  }
  if (!stat.isDirectory()) throw new SearchFailure(errors().failure('ENOTDIR', 'chdir'));
}

// The descriptors the child inherits: 0, 1, 2 and any past them as
// options.stdio gives them (libuv takes each source onto a spare descriptor
// first, so that 1 and 2 may be swapped, and makes 0-2 blocking for the
// child), and each kept one at its own number where options.stdio places
// nothing (POSIX only: a Windows child sees 0-2 alone).
function stdioOf(keepFds, standard) {
  const stdio = [...standard];
  for (const fd of keepFds) {
    while (stdio.length <= fd) stdio.push('ignore');
    if (stdio[fd] === 'ignore') stdio[fd] = fd;
  }
  return stdio;
}

// A source that is not open would fail in the child, after the listeners
// and the terminal changed: refused first, as the native call refuses it.
function sourcesOpen(standard) {
  for (const source of standard) {
    if (typeof source !== 'number') continue;
    try {
      fs.fstatSync(source);
    } catch (error) {
      const record = errors().failureOf(error, 'fcntl');
      if (record === undefined) throw error;
      record.fd = source;
      throw new SearchFailure(record);
    }
  }
}

function signalNumber(name) {
  return os.constants.signals[name] ?? 0;
}

// The launcher ends as the child did. The signal's default action comes
// back when its last listener goes: libuv then sets it to SIG_DFL, also for
// one Node ignores from the start (SIGPIPE, SIGXFSZ), which therefore gets
// a listener of its own first. A signal that cannot be listened to or
// raised here leaves the launcher running; it then exits with the status a
// shell gives for that signal.
function endAs(code, signal) {
  if (signal === null) process.exit(code ?? 1);
  process.removeAllListeners(signal);
  try {
    process.on(signal, endAs);
    process.off(signal, endAs);
    process.kill(process.pid, signal);
  } catch {
    // SIGKILL and SIGSTOP take no listener, and their action is the default.
    try {
      process.kill(process.pid, signal);
    } catch {
      // A signal this system cannot raise: the status alone.
    }
  }
  setTimeout(() => process.exit(128 + signalNumber(signal)), 100);
}

// Node starts its inspector at SIGUSR1 with a handler of its own, which a
// listener replaces; when the last listener goes, libuv leaves SIGUSR1 at
// its default, and a later SIGUSR1 would end the process. After a failed
// start the signal therefore does what Node's handler did.
function openInspector() {
  try {
    require('node:inspector').open();
  } catch {
    // Open already, or a Node built without it.
  }
}

function keepInspectorSignal() {
  if (process.listenerCount('SIGUSR1') === 0) process.on('SIGUSR1', openInspector);
}

function run(request, { stdio, umask }, spawned, raw) {
  const env = environmentObject(request.env);
  const program = command(request, env);
  sourcesOpen(stdio);
  // The listeners come first: a signal sent once the program runs, which may
  // be before spawn() has returned here, must not find the launcher at the
  // signal's default action (or Node's own, SIGUSR1 starting the inspector).
  // One that comes before the child exists is passed on once it does.
  let child;
  const early = [];
  const forward = (signal) => {
    if (ON_WINDOWS) return;
    if (child === undefined) early.push(signal);
    else if (child.pid !== undefined && child.exitCode === null) child.kill(signal);
  };
  const listening = FORWARDED.filter((signal) => signal in os.constants.signals);
  const inspectorSignal = ON_NODE && listening.includes('SIGUSR1') && process.listenerCount('SIGUSR1') === 0;
  for (const signal of listening) process.on(signal, forward);
  const undo = () => {
    for (const signal of listening) process.off(signal, forward);
    if (inspectorSignal) keepInspectorSignal();
    if (raw !== null) raw.setRawMode(true);
  };
  if (raw !== null) raw.setRawMode(false);
  try {
    child = spawnChild(program, request, env, stdio, umask);
  } catch (error) {
    undo();
    throw error;
  }
  for (const signal of early) forward(signal);
  child.once('error', (error) => {
    undo();
    const record = errors().failureOf(error, 'execve');
    spawned(record === undefined ? error : errors().startError(record, request.file, request.cwd));
  });
  child.once('spawn', () => {
    child.once('exit', endAs);
    spawned(undefined);
  });
}

// spawn has no umask of its own: the child takes the process's at its
// fork, which spawn() has done by the time it returns, so the umask is the
// process's for that call alone.
function spawnChild(program, request, env, standard, umask) {
  const saved = umask === undefined ? undefined : process.umask(umask);
  try {
    return spawn(program.file, program.args, {
      argv0: program.argv0,
      cwd: request.cwd,
      env,
      stdio: stdioOf(request.keepFds, standard),
      windowsVerbatimArguments: program.windowsVerbatimArguments,
      windowsHide: false,
    });
  } finally {
    if (saved !== undefined) process.umask(saved);
  }
}

async function handoff(request) {
  const plan = refuseUnsupported(request, 'spawn', onMainThread, { keepFds: !ON_WINDOWS });
  const error = await startWhenSettled(
    () =>
      new Promise((spawned) => {
        try {
          run(request, plan, spawned, rawInput());
        } catch (thrown) {
          spawned(thrown instanceof SearchFailure ? errors().startError(thrown.record, request.file, request.cwd) : thrown);
        }
      }),
  );
  if (error !== undefined) throw error;
  // The child runs: the launcher's part is to wait and mirror its end.
  return new Promise(() => {});
}

module.exports = { handoff };
