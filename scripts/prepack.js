'use strict';

// npm's prepack step (npm pack, npm publish): builds the libraries users get,
// for each supported platform, in build trees of their own (Release, linked as
// the prebuilt ships, no test variants): natively for linux-x64, with the
// cross toolchain g++-12-aarch64-linux-gnu for linux-arm64. It refuses any
// library that would not load on an old distribution (scripts/elf.js says
// why), checks that the x64 libraries load here, and puts every shipped
// library where the loader looks in an installed package:
// prebuilds/<platform>/<name>.node, the build's underscores as hyphens.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const elf = require('./elf.js');
const { SUPPORTED, prebuiltName } = require('../lib/platform.js');

const root = path.join(__dirname, '..');

function fail(message) {
  console.error(`exec-handoff prepack: ${message}`);
  process.exit(1);
}

if (process.platform !== 'linux' || process.arch !== 'x64') {
  fail(`the prebuilt libraries are made on Linux x64, and this is ${process.platform}-${process.arch}`);
}

function build(arch, buildDir) {
  const result = spawnSync(
    process.execPath,
    [path.join(__dirname, 'build.js'), '--prebuilt', `--arch=${arch}`, `--build-dir=${buildDir}`],
    // The build's progress goes to stderr: npm pack prints the tarball's name on stdout.
    { cwd: root, stdio: ['ignore', 2, 2] },
  );
  if (result.status !== 0) {
    fail(
      `the linux-${arch} build failed` +
        (arch === 'arm64' ? ' (it needs g++-12-aarch64-linux-gnu: apt-get install g++-12-aarch64-linux-gnu)' : ''),
    );
  }
  return JSON.parse(fs.readFileSync(path.join(buildDir, 'shipped-addons.json'), 'utf8')).map((name) =>
    path.join(buildDir, name),
  );
}

function loadsHere(file) {
  const load = spawnSync(
    process.execPath,
    [
      '-e',
      `const m = require(${JSON.stringify(file)});
       const names = Object.keys(m);
       if (names.length === 0 || names.some((n) => typeof m[n] !== 'function')) process.exit(3);`,
    ],
    { encoding: 'utf8' },
  );
  if (load.status !== 0) fail(`${file} does not load in this Node:\n${load.stderr}${load.stdout}`);
}

for (const platform of SUPPORTED) {
  const arch = platform.slice('linux-'.length);
  const buildDir = path.join(root, arch === 'x64' ? 'build-prebuild' : `build-prebuild-${arch}`);
  const built = build(arch, buildDir);
  for (const file of built) {
    const found = elf.problems(elf.inspect(file), { profile: 'prebuilt', arch });
    if (found.length > 0) fail(`refusing to ship ${file}:\n  ${found.join('\n  ')}`);
    if (arch === process.arch) loadsHere(file);
  }
  // The platform's directory is replaced whole, so that it holds exactly
  // this build's libraries, and renamed into place, so that an interrupted
  // pack leaves no torn file.
  const destination = path.join(root, 'prebuilds', platform);
  const staging = `${destination}.tmp`;
  fs.rmSync(staging, { recursive: true, force: true });
  fs.mkdirSync(staging, { recursive: true });
  for (const file of built) fs.copyFileSync(file, path.join(staging, prebuiltName(path.basename(file))));
  fs.rmSync(destination, { recursive: true, force: true });
  fs.renameSync(staging, destination);
  console.error(`exec-handoff prepack: ${path.relative(root, destination)}/ is ready: ${fs.readdirSync(destination).join(', ')}`);
}
