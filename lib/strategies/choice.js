'use strict';

// Which way handoff() runs in this process, chosen once, from
// process.platform and what the runtime has:
//   native   Linux, where the hand-over library loads
//   execve   another POSIX system, with process.execve (Node 22.15 and
//            later, Bun); Deno has none
//   spawn    everywhere else: Windows, macOS on an older Node, Deno
//            outside Linux
// On Linux a machine may have no library at all (a processor with no
// prebuilt and no compiler for a build from source): the choice then falls
// to the next strategy and warns once (EXEC_HANDOFF_FALLBACK). A library
// that is there but does not load stays the loader's error, with its
// diagnosis. On any other OS no library is looked for.
//
// EXEC_HANDOFF_STRATEGY=native|execve|spawn forces one, for tests and for
// debugging: one this runtime cannot run is ERR_FEATURE_UNAVAILABLE_ON_PLATFORM,
// an unknown value an error of its own.
//
// On Linux the native strategy is made ready when the entry is required
// (prepare()): its file, every module its call runs and its library are
// loaded then, so that the call opens no file of its own, and a process
// that has used up its descriptors can still hand over. What the library's
// load found is kept and said at the call, as the choice itself is made
// there. Any other strategy's file is loaded only when chosen,
// node:child_process by the spawn strategy alone.

// Needed off Linux and for a forced strategy alone, which may load at the
// call: the native strategy's own call never refuses this way.
const unavailable = (message) => require('../errors/feature_unavailable.js').unavailable(message);

const NAMES = ['native', 'execve', 'spawn'];
const FILES = {
  native: './native.js',
  execve: './execve.js',
  spawn: './spawn.js',
};

const hasExecve = () => typeof process.execve === 'function' && process.platform !== 'win32';
const onDeno = () => process.versions.deno !== undefined;

// undefined where the library loads; else why it cannot (the loader's
// error), with `libraryMissing` set when there is no library at all. The
// library is looked for once: the careful way's words are built then.
let looked = false;
let loadProblem;
function nativeProblem() {
  if (process.platform !== 'linux') {
    return unavailable(`handoff(): the native strategy runs on Linux alone, and this is ${process.platform}`);
  }
  if (!looked) {
    looked = true;
    try {
      require('../load/loader.js').load('handover');
    } catch (error) {
      loadProblem = error;
    }
  }
  return loadProblem;
}

function forced(name) {
  if (name === 'native') {
    const problem = nativeProblem();
    if (problem === undefined) return name;
    if (problem.code === 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM') throw problem;
    const error = unavailable(`handoff(): EXEC_HANDOFF_STRATEGY is native, and the native library cannot be used here: ${problem.message}`);
    error.cause = problem;
    throw error;
  }
  if (name === 'execve' && !hasExecve()) {
    throw unavailable(
      `handoff(): EXEC_HANDOFF_STRATEGY is execve, and this runtime has no process.execve ` +
        `(${process.platform}, ${onDeno() ? `Deno ${process.versions.deno}` : `${process.release?.name ?? 'runtime'} ${process.version}`}); ` +
        'it needs a POSIX system and Node 22.15 or later, or Bun',
    );
  }
  return name;
}

// Whether the fallback's warning was emitted and has not been written yet:
// Node writes a warning on the next tick, and handoff() waits for it, so
// that it comes before the program's output.
let unwritten = false;

function fallBack(problem) {
  const name = hasExecve() && !onDeno() ? 'execve' : 'spawn';
  const how = name === 'spawn' ? 'the program runs as a child, and Node stays resident' : 'through process.execve';
  process.emitWarning(
    `handoff() uses the ${name} strategy (${how}): there is no native library on this machine.\n${problem.message}`,
    { type: 'ExecHandoffWarning', code: 'EXEC_HANDOFF_FALLBACK' },
  );
  unwritten = true;
  return name;
}

function warningUnwritten() {
  const was = unwritten;
  unwritten = false;
  return was;
}

function choose() {
  const wanted = process.env.EXEC_HANDOFF_STRATEGY;
  if (wanted !== undefined && wanted !== '') {
    if (!NAMES.includes(wanted)) {
      const error = new TypeError(
        `EXEC_HANDOFF_STRATEGY must be one of ${NAMES.join(', ')} (or unset), and it is ${JSON.stringify(wanted)}`,
      );
      error.code = 'ERR_EXEC_HANDOFF_STRATEGY';
      throw error;
    }
    return forced(wanted);
  }
  if (process.platform === 'linux') {
    const problem = nativeProblem();
    if (problem === undefined) return 'native';
    if (problem.libraryMissing !== true) throw problem;
    return fallBack(problem);
  }
  if (process.platform !== 'win32' && hasExecve() && !onDeno()) return 'execve';
  return 'spawn';
}

// The choice, or the error that stands in for it: both are kept, so that
// every call sees the same.
let choice;

function chosen() {
  choice ??= (() => {
    try {
      return { name: choose() };
    } catch (error) {
      return { error };
    }
  })();
  if (choice.error !== undefined) throw choice.error;
  return choice.name;
}

const strategies = { __proto__: null };

function strategyOf(name) {
  return (strategies[name] ??= require(FILES[name]));
}

// The native strategy ready, on Linux, unless another one is forced.
function prepare() {
  if (process.platform !== 'linux') return;
  const wanted = process.env.EXEC_HANDOFF_STRATEGY;
  if (wanted !== undefined && wanted !== '' && wanted !== 'native') return;
  if (nativeProblem() === undefined) strategyOf('native');
}

module.exports = { chosen, strategyOf, prepare, warningUnwritten };
