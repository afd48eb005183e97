'use strict';

// npm's prepack step (npm pack, npm publish): builds the libraries users get
// in a build tree of its own (Release, no test variants), refuses one that
// would not load on an old distribution (scripts/elf.js says why), checks
// that each loads here, and puts them where the loader looks in an installed
// package: prebuilds/linux-x64/exec-handoff.node and, for handoff(),
// prebuilds/linux-x64/exec-handoff-handover.node.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const elf = require('./elf.js');
const { LIBRARIES } = require('../lib/loader.js');

const root = path.join(__dirname, '..');
const buildDir = path.join(root, 'build-prebuild');
// The exports each library must show once loaded.
const EXPORTS = { main: 'execvp,doNotCloseOnExit', handover: 'handOver' };

function fail(message) {
  console.error(`exec-handoff prepack: ${message}`);
  process.exit(1);
}

if (process.platform !== 'linux' || process.arch !== 'x64') {
  fail(`the prebuilt library is made on Linux x64, and this is ${process.platform}-${process.arch}`);
}

const build = spawnSync(
  process.execPath,
  [path.join(__dirname, 'build.js'), `--build-dir=${buildDir}`, '--warnings-as-errors'],
  // The build's progress goes to stderr: npm pack prints the tarball's name on stdout.
  { cwd: root, stdio: ['ignore', 2, 2] },
);
if (build.status !== 0) fail('the build failed');

const ready = [];
for (const [which, library] of Object.entries(LIBRARIES)) {
  const built = path.join(buildDir, library.build);
  const found = elf.problems(elf.inspect(built));
  if (found.length > 0) fail(`refusing to ship ${built}:\n  ${found.join('\n  ')}`);

  const load = spawnSync(
    process.execPath,
    ['-p', `Object.keys(require(${JSON.stringify(built)})).join()`],
    { encoding: 'utf8' },
  );
  if (load.status !== 0 || load.stdout.trim() !== EXPORTS[which]) {
    fail(`${built} does not load in this Node:\n${load.stderr}${load.stdout}`);
  }
  ready.push({ built, destination: path.join(root, 'prebuilds', 'linux-x64', library.prebuilt) });
}

// Copied only once both passed, so that a refused pack leaves no mixed pair.
for (const { built, destination } of ready) {
  fs.mkdirSync(path.dirname(destination), { recursive: true });
  // Written beside and renamed, so that an interrupted pack leaves no torn file.
  fs.copyFileSync(built, `${destination}.tmp`);
  fs.renameSync(`${destination}.tmp`, destination);
  console.error(`exec-handoff prepack: ${path.relative(root, destination)} is ready`);
}
