'use strict';

// npm's install step. On Linux x64 or arm64 with the prebuilt libraries
// loading in this Node, there is nothing to do: no compiler, no CMake, no
// network. Otherwise the libraries are built from source (scripts/build.js),
// saying why first.
//   npm install --build-from-source        skips the prebuilt
//   (npm sets npm_config_build_from_source for that flag)

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const platform = require('../lib/platform.js');

const root = path.join(__dirname, '..');
const target = platform.current();
const prebuilt = platform.prebuiltDir(root);
// Every library the loader knows (the main one and handoff()'s), by the name
// it has in the package.
const prebuilts = Object.values(require('../lib/loader.js').LIBRARIES).map((library) =>
  path.join(prebuilt, library.prebuilt),
);

function say(line) {
  console.error(`exec-handoff: ${line}`);
}

if (!platform.isSupported()) {
  say(
    `runs on Linux x64 and arm64 only, and this is ${target}: execvp replaces a Linux ` +
      'process image and the library is built for that alone.',
  );
  process.exit(1);
}

// Loaded in a child Node so that a library that crashes the loader, or one
// built for another C library, fails there and not in npm.
function prebuiltLoads() {
  for (const file of prebuilts) {
    if (!fs.existsSync(file)) return { ok: false, reason: `there is no ${file}` };
  }
  const result = spawnSync(
    process.execPath,
    [
      '-e',
      `for (const file of ${JSON.stringify(prebuilts)}) {
         const m = require(file); const names = Object.keys(m);
         if (names.length === 0 || names.some((n) => typeof m[n] !== 'function')) process.exit(2);
       }`,
    ],
    { encoding: 'utf8', timeout: 60_000 },
  );
  if (result.status === 0) return { ok: true };
  const reason = (result.stderr || '').trim().split('\n').find((line) => /Error/.test(line));
  return {
    ok: false,
    reason: `the prebuilt libraries do not load here: ${reason ?? `exit status ${result.status}`}`,
  };
}

const fromSource = /^(true|1)$/i.test(process.env.npm_config_build_from_source ?? '');
if (!fromSource) {
  const check = prebuiltLoads();
  if (check.ok) process.exit(0);
  // A checkout has no prebuilt; building there is the normal course.
  if (fs.existsSync(prebuilt)) say(`${check.reason}; building from source instead.`);
} else {
  // npm sets the variable for its --build-from-source flag as well.
  say('building from source, as asked (npm_config_build_from_source).');
}

const result = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], {
  cwd: root,
  stdio: 'inherit',
});
if (result.status !== 0) {
  say(
    'the build from source failed. It needs g++ 12 or later, CMake 3.20 or later and make ' +
      '(Debian and Ubuntu: apt-get install g++ cmake make) and the npm package ' +
      'node-api-headers, which npm installs with exec-handoff.',
  );
  process.exit(result.status ?? 1);
}
