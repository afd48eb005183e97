'use strict';

// Finds and loads one of the package's native libraries. Two places, in
// this order (for the main library; the hand-over library behind handoff()
// is exec_handoff_handover.node and exec-handoff-handover.node):
//   build/exec_handoff.node                  a build from source on this machine
//   prebuilds/<platform>/exec-handoff.node   the binary shipped in the package,
//                                            <platform> linux-x64 or linux-arm64
// A build from source comes first because it is always deliberate: the install
// step makes one only when the prebuilt does not load here, or when asked to
// (npm_config_build_from_source, npm run build in a checkout).
// The first file that exists is the one loaded. If it does not load, that is
// an error naming the file and the loader's reason; the other file is not
// tried behind the user's back.

const path = require('node:path');
const fs = require('node:fs');
const platform = require('./platform.js');

const root = path.join(__dirname, '..');

const LIBRARIES = {
  main: { noun: 'the native library', build: 'exec_handoff.node', prebuilt: 'exec-handoff.node' },
  handover: {
    noun: 'the native hand-over library',
    build: 'exec_handoff_handover.node',
    prebuilt: 'exec-handoff-handover.node',
  },
};

// A word the shell takes as it stands, quoted only where it would not.
function shellWord(text) {
  return /^[\w@%+=:,./-]+$/.test(text) ? text : `'${text.replaceAll("'", "'\\''")}'`;
}

// The install step itself, by its path here, rather than `npm rebuild`:
// that runs nothing where install scripts are blocked, and current npm
// warns at its --build-from-source flag. The setting makes the step build
// even where a broken build/ would hide a prebuilt that loads.
const HOW_TO_BUILD =
  'To build it from source (g++ 12 or later, CMake 3.20 or later and make), run ' +
  `\`npm_config_build_from_source=true node ${shellWord(path.join(root, 'scripts', 'install.js'))}\`, ` +
  'which works with install scripts blocked too.';

function lookedFor(candidates, chosen, reason) {
  return candidates
    .map((candidate) => {
      if (candidate === chosen) return `  ${candidate}: ${reason}`;
      if (chosen !== undefined && candidates.indexOf(candidate) > candidates.indexOf(chosen)) {
        return `  ${candidate}: not tried`;
      }
      return `  ${candidate}: not found`;
    })
    .join('\n');
}

// Node refuses every addon, wherever it lies and however it was built, under
// its permission model unless --allow-addons is given, and under --no-addons:
// no rebuild helps then, so the advice names the option instead.
function addonsRefused(error) {
  if (error.code !== 'ERR_DLOPEN_DISABLED') return undefined;
  return process.permission !== undefined
    ? 'Node runs with the permission model (--permission, or --experimental-permission in Node 20), ' +
        'which loads no addon unless it is also given --allow-addons.'
    : 'Node runs with --no-addons (given on the command line or in NODE_OPTIONS), ' +
        'which loads no addon: run it without that option.';
}

function load(which) {
  const { noun, build, prebuilt } = LIBRARIES[which];
  const candidates = [
    path.join(root, 'build', build),
    path.join(platform.prebuiltDir(root), prebuilt),
  ];
  if (!platform.isSupported()) {
    const error = new Error(
      `exec-handoff supports Linux on x64 and arm64 only (this is ${platform.current()})`,
    );
    error.code = 'ERR_EXEC_HANDOFF_PLATFORM';
    throw error;
  }
  const file = candidates.find((candidate) => fs.existsSync(candidate));
  if (file === undefined) {
    const error = new Error(
      `exec-handoff: ${noun} is missing. Looked for, in order:\n${lookedFor(candidates)}\n` +
        HOW_TO_BUILD,
    );
    error.code = 'ERR_EXEC_HANDOFF_LOAD';
    throw error;
  }
  try {
    return require(file);
  } catch (error) {
    const wrapped = new Error(
      `exec-handoff: ${noun} did not load. Looked for, in order:\n` +
        `${lookedFor(candidates, file, `found, but ${error.message}`)}\n` +
        (addonsRefused(error) ??
          `The prebuilt library needs Linux on x64 or arm64 with glibc 2.28 or later (not musl). ${HOW_TO_BUILD}`),
    );
    wrapped.code = 'ERR_EXEC_HANDOFF_LOAD';
    wrapped.cause = error;
    throw wrapped;
  }
}

module.exports = { LIBRARIES, load };
