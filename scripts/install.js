'use strict';

// npm's install step. On an OS other than Linux it does nothing. Where this
// platform has prebuilt libraries (the SUPPORTED list of lib/load/platform.js)
// and they load in this runtime, there is nothing to do: no compiler, no
// CMake, no network. Otherwise the libraries are built from source
// (scripts/build.js), saying why first, and the step succeeds only if the
// loader then loads what was built.
//   npm install --build-from-source        skips the prebuilt
//   (npm sets npm_config_build_from_source for that flag)

// Elsewhere handoff() needs no library (it uses process.execve or a child
// process), and the raw entry says why it cannot work: there is nothing to
// build or check, and nothing to say.
if (process.platform !== 'linux') process.exit(0);

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const platform = require('../lib/load/platform.js');

const root = path.join(__dirname, '..');
const target = platform.current();
const loader = path.join(root, 'lib', 'load', 'loader.js');

function say(line) {
  console.error(`exec-handoff: ${line}`);
}

// The libraries as a user's require loads them, through the loader, in a
// child of this same runtime (process.execPath: Node, or Bun when bun
// install runs the step), so that a library that crashes its loader, or one
// built for another C library, fails there and not here. The child reports
// the loader's own message; when it dies before it can, its signal or its
// runtime's words are the reason, never a bare exit status.
function loads() {
  // The report goes out as the script's last act, with exitCode rather than
  // exit(): Bun queues a write to a pipe and exit() would drop it.
  const script = `
    const { LIBRARIES, load, loaded } = require(${JSON.stringify(loader)});
    const report = (() => {
      for (const which of Object.keys(LIBRARIES)) {
        let exports;
        try {
          exports = load(which);
        } catch (error) {
          return { reason: String(error && error.message) };
        }
        const names = Object.keys(exports);
        if (names.length === 0 || names.some((name) => typeof exports[name] !== 'function')) {
          return { reason: \`the \${which} library loaded, but exports \${JSON.stringify(names)}\` };
        }
      }
      return { loaded: true, files: loaded };
    })();
    process.stdout.write(JSON.stringify(report));
    process.exitCode = report.loaded ? 0 : 3;
  `;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
  let report;
  try {
    report = JSON.parse(result.stdout);
  } catch {
    report = undefined;
  }
  if (result.status === 0 && report?.loaded === true) return { ok: true, files: report.files };
  if (report?.reason !== undefined) return { ok: false, reason: report.reason };
  const words = `${result.stderr ?? ''}${result.stdout ?? ''}`.trim();
  let ending;
  if (result.error !== undefined) ending = `could not be run: ${result.error.message}`;
  else if (result.signal !== null) ending = `was killed by ${result.signal}`;
  else ending = `exited with status ${result.status}`;
  return {
    ok: false,
    reason:
      `the check that loads them in ${process.execPath} ${ending}` +
      (words === '' ? ', printing nothing' : `, printing:\n${words}`),
  };
}

// What loaded is recorded for the loader, which then loads those very files
// straight away (lib/load/loader.js), written whole or not at all: a record this
// step cannot write only costs the loader its fast way. An earlier record
// goes first, as what it vouches for is about to be chosen again.
// A loader that cannot itself be loaded is the check's to report.
let recording;
try {
  recording = require(loader);
  fs.rmSync(recording.RECORD, { force: true });
} catch {
  recording = undefined;
}

function writeRecord(files) {
  if (recording === undefined) return;
  const { RECORD, identity } = recording;
  const libraries = {};
  for (const [which, file] of Object.entries(files)) {
    libraries[which] = { file: path.relative(root, file), identity: identity(file) };
  }
  const text = JSON.stringify({ arch: process.arch, platform: target, runtime: identity(process.execPath), libraries });
  const staging = `${RECORD}.${process.pid}`;
  try {
    fs.mkdirSync(path.dirname(RECORD), { recursive: true });
    fs.writeFileSync(staging, `${text}\n`);
    fs.renameSync(staging, RECORD);
  } catch {
    fs.rmSync(staging, { force: true });
  }
}

// The entry's modules compiled once, with V8's code cache, for the requires
// to come (lib/load/code_cache.js): like the record, a cache this step cannot
// make only costs the requires their compile.
function writeCodeCache() {
  try {
    require('../lib/load/code_cache_writer.js').write(root);
  } catch {
    // None is left behind: the modules load from their files.
  }
}

const fromSource = /^(true|1)$/i.test(process.env.npm_config_build_from_source ?? '');
if (fromSource) {
  // npm sets the variable for its --build-from-source flag as well.
  say('building from source, as asked (npm_config_build_from_source).');
} else if (!platform.isSupported(target)) {
  say(`there is no prebuilt library for ${target}; building from source, which may work on this processor.`);
} else if (fs.existsSync(platform.prebuiltDir(root, target))) {
  const check = loads();
  if (check.ok) {
    writeRecord(check.files);
    writeCodeCache();
    process.exit(0);
  }
  say(`the libraries do not load here: ${check.reason}\nexec-handoff: building from source instead.`);
} else if (fs.existsSync(path.join(root, 'prebuilds'))) {
  say(`this copy of the package has no prebuilt library for ${target}; building from source.`);
}
// Otherwise this is a checkout, which has no prebuilt: building there is the
// normal course, and says nothing.

const result = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], {
  cwd: root,
  stdio: 'inherit',
});
if (result.status !== 0) {
  say(
    'the build from source failed. It needs g++ 12 or later, CMake 3.20 or later and make ' +
      '(Debian and Ubuntu: apt-get install g++ cmake make; Alpine: apk add g++ cmake make) and ' +
      'the npm package node-api-headers, which npm installs with exec-handoff.',
  );
  process.exit(result.status ?? 1);
}
// A library can link with symbols that the C library declares but does not
// define (musl has getcontext and friends only in its headers): only a load
// shows that.
const built = loads();
if (!built.ok) {
  say(`the build from source finished, but its libraries do not load: ${built.reason}`);
  process.exit(1);
}
writeRecord(built.files);
writeCodeCache();
