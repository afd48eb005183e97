'use strict';

// npm's prepack step (npm pack, npm publish): builds the library users get in
// a build tree of its own (Release, no test variants), refuses it if it would
// not load on an old distribution (scripts/elf.js says why), checks that it
// loads here, and puts it where the loader looks in an installed package:
// prebuilds/linux-x64/exec-handoff.node.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const elf = require('./elf.js');

const root = path.join(__dirname, '..');
const buildDir = path.join(root, 'build-prebuild');
const built = path.join(buildDir, 'exec_handoff.node');
const destination = path.join(root, 'prebuilds', 'linux-x64', 'exec-handoff.node');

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

const found = elf.problems(elf.inspect(built));
if (found.length > 0) fail(`refusing to ship ${built}:\n  ${found.join('\n  ')}`);

const load = spawnSync(
  process.execPath,
  ['-p', `Object.keys(require(${JSON.stringify(built)})).join()`],
  { encoding: 'utf8' },
);
if (load.status !== 0 || load.stdout.trim() !== 'execvp,doNotCloseOnExit') {
  fail(`${built} does not load in this Node:\n${load.stderr}${load.stdout}`);
}

fs.mkdirSync(path.dirname(destination), { recursive: true });
// Written beside and renamed, so that an interrupted pack leaves no torn file.
fs.copyFileSync(built, `${destination}.tmp`);
fs.renameSync(`${destination}.tmp`, destination);
console.error(`exec-handoff prepack: ${path.relative(root, destination)} is ready`);
