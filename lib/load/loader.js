'use strict';

// Loads one of the package's native libraries, the fast way when it can. The
// install step loads the libraries the careful way (diagnosis.js: the
// places in their order, the ELF headers of the runtime and of the library)
// in a child of the runtime that installs, and then records which files
// loaded, by their identity (device, inode, size and change time), in
// loaded.json at the package root (never in build/, whose presence means a
// build from source), with the identity of that runtime's executable. A load
// whose library is the very file recorded, loaded by the very executable
// that recorded it or one of the same C library, reads no ELF header: it
// loads the file straight away.
// Anything else takes the careful way, which chooses afresh and says in
// words why nothing loads:
//   - no record, or one this code cannot read (none is made in a bundle, and
//     the install step may not have run or been allowed to write);
//   - a file changed since (its change time moves with any write, and a copy
//     is another inode), cut short or put in place by hand among them;
//   - another executable with another C library, as in a container of
//     another distribution that mounts the same node_modules. Another
//     executable is asked which C library's dynamic loader is mapped into
//     the process, and that alone: the library's identity still vouches for
//     the library;
//   - a build from source made since a prebuilt was recorded, which comes
//     first;
//   - a recorded file that does not load after all.

const fs = require('node:fs');
const path = require('node:path');

const LIBRARIES = {
  main: { noun: 'the native library', build: 'exec_handoff.node', prebuilt: 'exec-handoff.node' },
  handover: {
    noun: 'the native hand-over library',
    build: 'exec_handoff_handover.node',
    prebuilt: 'exec-handoff-handover.node',
  },
};

// In the package this file lies in lib/load/. A bundler that inlines it
// gives it the bundle's directory instead, whose parent is then named as
// the place looked at (the app's own directory, for dist/), or, in an ES
// module bundle, none at all.
function packageRoot() {
  if (typeof __dirname !== 'string') return undefined;
  const inPackage = path.basename(__dirname) === 'load' && path.basename(path.dirname(__dirname)) === 'lib';
  return inPackage ? path.join(__dirname, '..', '..') : path.join(__dirname, '..');
}
const root = packageRoot();

const RECORD = root === undefined ? undefined : path.join(root, 'loaded.json');

// A file's identity, or undefined if it cannot be seen. The change time is
// the kernel's, which no one sets by hand: touch -r, cp -p and tar keep the
// modification time, never this.
function identity(file) {
  try {
    const stat = fs.statSync(file, { throwIfNoEntry: false });
    return stat === undefined ? undefined : `${stat.dev}:${stat.ino}:${stat.size}:${stat.ctimeMs}`;
  } catch {
    return undefined;
  }
}

let record;
function recorded() {
  if (record === undefined) {
    record = null;
    try {
      const read = JSON.parse(fs.readFileSync(RECORD, 'utf8'));
      if (read !== null && typeof read === 'object' && read.arch === process.arch) record = read;
    } catch {
      // None, or unreadable: the careful way.
    }
  }
  return record;
}

// The C library of this process, from the dynamic loader mapped into it
// (/proc/self/maps: musl's is ld-musl-<arch>.so.1, glibc's ld-linux-*), or
// undefined where that cannot be told.
function mappedLibc() {
  try {
    const maps = fs.readFileSync('/proc/self/maps', 'latin1');
    if (maps.includes('/ld-musl-')) return 'musl';
    if (maps.includes('/ld-linux')) return 'glibc';
  } catch {
    // No /proc, or a permission model that denies it.
  }
  return undefined;
}

let runtimeMatches;
function sameRuntime(known) {
  if (runtimeMatches === undefined) {
    const libc = known.platform === `linux-${process.arch}-musl` ? 'musl' : 'glibc';
    const executable = typeof known.runtime === 'string' && identity(process.execPath) === known.runtime;
    runtimeMatches = executable || mappedLibc() === libc;
  }
  return runtimeMatches;
}

// The file to load straight away, or undefined.
function trusted(which) {
  if (root === undefined || process.platform !== 'linux') return undefined;
  const known = recorded();
  const entry = known?.libraries?.[which];
  if (typeof entry?.file !== 'string' || entry.identity === undefined) return undefined;
  const file = path.join(root, entry.file);
  if (identity(file) !== entry.identity) return undefined;
  const build = path.join(root, 'build', LIBRARIES[which].build);
  if (file !== build && identity(build) !== undefined) return undefined;
  return sameRuntime(known) ? file : undefined;
}

// The file each library was loaded from in this process, by which.
const loaded = {};

function load(which) {
  if (loaded[which] !== undefined) return require(loaded[which]);
  const file = trusted(which);
  if (file !== undefined) {
    try {
      const exports = require(file);
      loaded[which] = file;
      return exports;
    } catch {
      // The careful way loads it again, or another, and says why not.
    }
  }
  const found = require('./diagnosis.js').load(LIBRARIES[which], root);
  loaded[which] = found.file;
  return found.exports;
}

module.exports = { LIBRARIES, RECORD, identity, load, loaded };
