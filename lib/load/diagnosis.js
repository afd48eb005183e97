'use strict';

// The careful way to a native library, taken when the fast way (loader.js)
// has no record of the install step to trust, or the library it recorded
// did not load. Two places, in this order (for the main library; the
// hand-over library behind handoff() is exec_handoff_handover.node and
// exec-handoff-handover.node):
//   build/exec_handoff.node                  a build from source on this machine
//   prebuilds/<platform>/exec-handoff.node   the binary shipped in the package,
//                                            <platform> as lib/load/platform.js names it
// A build from source comes first because it is always deliberate: the install
// step makes one only when the prebuilt does not load here, or when asked to
// (npm_config_build_from_source, npm run build in a checkout).
// The first file that exists is the one loaded, once its ELF headers show a
// whole library for this machine. If it does not load, that is an error
// naming the file and the reason; the other file is not tried behind the
// user's back.

const path = require('node:path');
const fs = require('node:fs');
const platform = require('./platform.js');
// The package root, as the fast way (loader.js) found it and hands it here
// with the library to load: this file never requires the loader back.
let root;

// A word the shell takes as it stands, quoted only where it would not.
function shellWord(text) {
  return /^[\w@%+=:,./-]+$/.test(text) ? text : `'${text.replaceAll("'", "'\\''")}'`;
}

// The install step itself, by its path here, rather than `npm rebuild`:
// that runs nothing where install scripts are blocked, and current npm
// warns at its --build-from-source flag. The setting makes the step build
// even where a broken build/ would hide a prebuilt that loads.
function howToBuild() {
  return (
    'To build it from source (g++ 12 or later, CMake 3.20 or later and make), run ' +
    `\`npm_config_build_from_source=true node ${shellWord(path.join(root, 'scripts', 'install.js'))}\`, ` +
    'which works with install scripts blocked too.'
  );
}

// What the prebuilt of each C library needs of the system.
const PREBUILT_NEEDS = {
  glibc: 'glibc 2.28 or later',
  musl: 'musl 1.2 or later',
};

// Whether the package's own files lie where this file expects them: a
// bundler that copied the code elsewhere left them behind.
function isPackageRoot() {
  if (root === undefined) return false;
  try {
    return JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).name === 'exec-handoff';
  } catch {
    return false;
  }
}

function bundled(noun, why) {
  return (
    `exec-handoff: ${noun} is missing, and the package's own files are not where its code is ` +
    `(${why}): exec-handoff has been bundled. A bundle cannot hold its native libraries: mark ` +
    'exec-handoff as external (esbuild: --external:exec-handoff) and ship node_modules/exec-handoff ' +
    'beside the bundle.'
  );
}

function loadError(message, cause) {
  const error = new Error(message);
  error.code = 'ERR_EXEC_HANDOFF_LOAD';
  if (cause !== undefined) error.cause = cause;
  return error;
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

// The places a library may be, in the order they are tried. A platform the
// package ships no prebuilt for has the build from source alone.
function placesOf({ build, prebuilt }, target) {
  return [
    { file: path.join(root, 'build', build), fromSource: true },
    { file: path.join(platform.prebuiltDir(root, target), prebuilt), fromSource: false, shipped: platform.isSupported(target) },
  ];
}

// Every place with what became of it; `reason` is the chosen one's.
function lookedFor(places, chosen, reason) {
  const lines = places.map((place, index) => {
    if (place === chosen) return `  ${place.file}: found, but ${reason}`;
    if (place.shipped === false) return `  ${place.file}: not shipped`;
    if (chosen !== undefined && index > places.indexOf(chosen)) return `  ${place.file}: not tried`;
    return `  ${place.file}: not found`;
  });
  return `Looked for, in order:\n${lines.join('\n')}`;
}

function missing(noun, target, places) {
  if (!isPackageRoot()) return loadError(bundled(noun, `no package.json of exec-handoff in ${root}`));
  // Another Linux processor: the sources are the same, and nothing known
  // keeps them from building there.
  const noPrebuilt = platform.isSupported(target)
    ? ''
    : `There is no prebuilt library for ${target} (only for ${platform.SUPPORTED.join(', ')}); ` +
      'a build from source may work on this processor. ';
  return loadError(`exec-handoff: ${noun} is missing. ${lookedFor(places)}\n${noPrebuilt}${howToBuild()}`);
}

// A build from source was made here and is made again here; a prebuilt
// that fails its headers was damaged on the way, and one that the dynamic
// loader refuses needs what the system lacks.
function rebuild(target, places) {
  const prebuiltThere = places[1].shipped && fs.existsSync(places[1].file);
  return (
    `The library in ${path.join(root, 'build')} was built from source: build it again. ${howToBuild()}` +
    (prebuiltThere ? ` Or remove ${path.join(root, 'build')} to use the prebuilt library for ${target}.` : '')
  );
}

function unloadable(noun, target, places, chosen, problem) {
  return loadError(
    `exec-handoff: ${noun} cannot be loaded. ${lookedFor(places, chosen, problem)}\n` +
      (chosen.fromSource
        ? rebuild(target, places)
        : 'The package is damaged or was copied from another machine: install it again ' +
          '(`npm ci`, or remove node_modules/exec-handoff and run `npm install`).'),
  );
}

function refused(noun, target, places, chosen, error) {
  const advice =
    addonsRefused(error) ??
    (chosen.fromSource
      ? rebuild(target, places)
      : `The prebuilt library for ${target} needs ${PREBUILT_NEEDS[platform.parse(target).libc]}. ${howToBuild()}`);
  return loadError(`exec-handoff: ${noun} did not load. ${lookedFor(places, chosen, error.message)}\n${advice}`, error);
}

// `library`: the loader's entry for it (noun, build and prebuilt names).
function load(library, packageRoot) {
  root = packageRoot;
  if (root === undefined) throw loadError(bundled(library.noun, 'the code has no directory, as in an ES module bundle'));
  const target = platform.current();
  if (process.platform !== 'linux') {
    const error = new Error(`exec-handoff supports Linux only (this is ${target})`);
    error.code = 'ERR_EXEC_HANDOFF_PLATFORM';
    throw error;
  }
  const places = placesOf(library, target);
  const chosen = places.find((place) => place.shipped !== false && fs.existsSync(place.file));
  if (chosen === undefined) {
    const error = missing(library.noun, target, places);
    // Neither place has a file: handoff() may fall back to another
    // strategy. A bundle's missing library is a mistake to show instead.
    if (isPackageRoot()) error.libraryMissing = true;
    throw error;
  }
  const problem = platform.libraryProblem(chosen.file);
  if (problem !== undefined) throw unloadable(library.noun, target, places, chosen, problem);
  try {
    return { exports: require(chosen.file), file: chosen.file };
  } catch (error) {
    throw refused(library.noun, target, places, chosen, error);
  }
}

module.exports = { load };
