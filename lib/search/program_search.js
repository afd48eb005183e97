'use strict';

// The program a POSIX exec would start, found in JavaScript for the
// strategies that have no native search (process.execve takes a path, and
// the spawn strategy must refuse a program that cannot start before it
// changes anything). The rules are the native search's, which are the C
// library's execvp: no search for a name with a slash; ENOENT for an empty
// name, ENAMETOOLONG for one longer than NAME_MAX; PATH unset searches
// glibc's default; an empty entry is the working directory; the search goes
// on past a candidate that is missing or not a directory on the way
// (ENOENT, ENOTDIR) and past one that exists but may not be executed
// (EACCES, remembered and reported at the end); and a file of no format the
// kernel knows runs as a shell script under /bin/sh, which the kernel's
// ENOEXEC would otherwise report only after the exec.
//
// A candidate is checked as the kernel will check it: it must be a regular
// file that this process may execute (access(X_OK), which is false for
// root too when no execute bit is set), or, for a program that is to run as
// another user, that the user may execute, each directory on its path
// searchable by the user.

const fs = require('node:fs');
const path = require('node:path');

const DEFAULT_PATH = '/bin:/usr/bin';
const NAME_MAX = 255;
const PATH_MAX = 4096;
const SHELL = '/bin/sh';

// The first bytes of the formats the kernel starts itself: an interpreter
// line, ELF, and Mach-O (32- and 64-bit, either byte order, and universal).
const FORMATS = [[0x23, 0x21], [0x7f, 0x45, 0x4c, 0x46], [0xfe, 0xed, 0xfa, 0xce], [0xfe, 0xed, 0xfa, 0xcf],
  [0xce, 0xfa, 0xed, 0xfe], [0xcf, 0xfa, 0xed, 0xfe], [0xca, 0xfe, 0xba, 0xbe]];

class SearchFailure extends Error {
  constructor(record) {
    super(record.code);
    this.record = record;
  }
}

// The fs.Stats of `file`, or the errno name of why there are none.
function statOf(file) {
  try {
    // A missing candidate, the common case along PATH, throws nothing.
    return fs.statSync(file, { throwIfNoEntry: false }) ?? 'ENOENT';
  } catch (error) {
    if (error.code === 'ERR_ACCESS_DENIED') throw error;
    return typeof error.code === 'string' ? error.code : 'ENOENT';
  }
}

// 'ok', or the errno name the exec of this candidate would fail with.
function candidateState(file) {
  const stat = statOf(file);
  if (typeof stat === 'string') return stat;
  if (!stat.isFile()) return 'EACCES';
  try {
    fs.accessSync(file, fs.constants.X_OK);
  } catch (error) {
    if (error.code === 'ERR_ACCESS_DENIED') throw error;
    return error.code ?? 'EACCES';
  }
  return 'ok';
}

// The same for `identity` ({ uid, gid, groups }): `candidate` as the exec
// will name it, each directory it names walked as the kernel walks them
// with the new ids, relative ones from `from`.
function candidateStateAs(candidate, from, identity) {
  const { executePermission, searchPermission } = require('../request/entrypoint_options.js');
  for (let slash = candidate.indexOf('/'); slash !== -1; slash = candidate.indexOf('/', slash + 1)) {
    const stat = statOf(path.resolve(from, slash === 0 ? '/' : candidate.slice(0, slash)));
    if (typeof stat === 'string') return stat;
    if (!stat.isDirectory()) return 'ENOTDIR';
    if (!searchPermission(stat, identity)) return 'EACCES';
  }
  const stat = statOf(path.resolve(from, candidate));
  if (typeof stat === 'string') return stat;
  return executePermission(stat, identity) ? 'ok' : 'EACCES';
}

const goesOn = new Set(['EACCES', 'ENOENT', 'ESTALE', 'ENOTDIR', 'ENODEV', 'ETIMEDOUT']);

// The first `count` bytes of a file (fewer for a shorter one), or undefined
// for one this process cannot read.
function firstBytes(file, count) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch {
    return undefined;
  }
  try {
    const head = Buffer.alloc(count);
    return head.subarray(0, fs.readSync(fd, head, 0, count, 0));
  } catch {
    return undefined;
  } finally {
    fs.closeSync(fd);
  }
}

// Whether the kernel starts the file itself; a file this process may
// execute but not read is taken as a binary, which the kernel will judge.
function knownFormat(file) {
  const head = firstBytes(file, 4);
  if (head === undefined) return true;
  return FORMATS.some((magic) => head.length >= magic.length && magic.every((byte, at) => head[at] === byte));
}

// Whether a file holds a zero byte before its first line ends: a program
// for another machine or of another format, which a shell would only read
// as garbage (bash's rule for "cannot execute binary file").
function binaryFile(file) {
  const sample = firstBytes(file, 80) ?? Buffer.alloc(0);
  const zero = sample.indexOf(0);
  const line = sample.indexOf(0x0a);
  return zero !== -1 && (line === -1 || zero < line);
}

// { file, args } to exec: the candidate found and the argument vector, or
// /bin/sh with the script and the arguments after the first. `pathValue`
// is the environment's PATH (undefined when it has none); `from` the
// directory relative names are found from; `identity` the ids the program
// is to run with, when they are not this process's. Throws a SearchFailure
// whose `record` is the native record of the failure.
function findProgram(file, args, pathValue, from = process.cwd(), identity = undefined) {
  const at = (candidate) => path.resolve(from, candidate);
  const stateOf = (candidate) => (identity === undefined ? candidateState(at(candidate)) : candidateStateAs(candidate, from, identity));
  const fail = (code) => {
    throw new SearchFailure(require('../errors/start_error.js').failure(code, 'execve'));
  };
  let found;
  if (file === '') fail('ENOENT');
  if (file.includes('/')) {
    const state = stateOf(file);
    if (state !== 'ok') fail(state);
    found = file;
  } else {
    if (Buffer.byteLength(file) > NAME_MAX) fail('ENAMETOOLONG');
    let denied = false;
    let last = 'ENOENT';
    for (const directory of (pathValue ?? DEFAULT_PATH).split(':')) {
      if (Buffer.byteLength(directory) >= PATH_MAX) continue;
      const candidate = directory === '' ? file : `${directory}/${file}`;
      last = stateOf(candidate);
      if (last === 'ok') {
        found = candidate;
        break;
      }
      if (!goesOn.has(last)) fail(last);
      if (last === 'EACCES') denied = true;
    }
    if (found === undefined) fail(denied ? 'EACCES' : last);
  }
  // A bare name found in the working directory is passed on with a slash,
  // so that the exec does not search again.
  const resolved = found.includes('/') ? found : `./${found}`;
  if (knownFormat(at(resolved))) return { file: resolved, args };
  return { file: SHELL, args: [SHELL, resolved, ...args.slice(1)] };
}

// The PATH of a request's environment (its block, or the process's own),
// the first one as getenv finds it.
function pathOf(block) {
  if (block === null) return process.env.PATH;
  return block.find((entry) => entry.startsWith('PATH='))?.slice(5);
}

// The environment as child_process and process.execve take it.
function environmentObject(block) {
  if (block === null) return process.env;
  const env = {};
  for (const entry of block) {
    const split = entry.indexOf('=');
    const name = entry.slice(0, split);
    if (!Object.hasOwn(env, name)) env[name] = entry.slice(split + 1);
  }
  return env;
}

module.exports = { findProgram, binaryFile, pathOf, environmentObject, SearchFailure, SHELL };
