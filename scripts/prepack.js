'use strict';

// npm's prepack step (npm pack, npm publish): builds the libraries users get,
// for each supported platform, in build trees of their own (Release, linked as
// the prebuilt ships, no test variants): natively for linux-x64, with the
// cross toolchains of CROSS_COMPILERS for linux-arm64, linux-arm,
// linux-ppc64 and linux-s390x (big-endian), with the g++ 12 of
// scripts/musl-toolchain.js for linux-x64-musl and linux-arm64-musl. It
// refuses any library that would not load on an old distribution or on musl
// (scripts/elf.js says why: for musl, also any import musl's libc.so does not
// export), checks that the glibc x64 libraries load here with their exports,
// and puts
// every shipped library where the loader looks in an installed package:
// prebuilds/<platform>/exec-handoff.node and, for handoff(),
// exec-handoff-handover.node (the build's underscores as hyphens).

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const elf = require('./elf.js');
const { SUPPORTED, prebuiltName } = require('../lib/load/platform.js');
const { LIBRARIES } = require('../lib/load/loader.js');

const root = path.join(__dirname, '..');
// The exports each library must show once loaded, by its name in the package.
const EXPORTS = {
  [LIBRARIES.main.prebuilt]: 'execvp,doNotCloseOnExit',
  [LIBRARIES.handover.prebuilt]:
    'handover,mainThreadServes,postToMainThread,openMailbox,closeMailbox,postToMailbox,takeFromMailbox,exchangeMailboxState',
};

function fail(message) {
  console.error(`exec-handoff prepack: ${message}`);
  process.exit(1);
}

if (process.platform !== 'linux' || process.arch !== 'x64') {
  fail(`the prebuilt libraries are made on Linux x64, and this is ${process.platform}-${process.arch}`);
}

// What each platform name stands for: linux-<arch>[-<libc>].
function targetOf(platform) {
  const [, arch, libc = 'glibc'] = /^linux-([^-]+)(?:-(\w+))?$/.exec(platform);
  return { arch, libc };
}

// Debian's cross compiler of each glibc platform but x64.
const CROSS_COMPILERS = {
  arm64: 'g++-12-aarch64-linux-gnu',
  arm: 'g++-12-arm-linux-gnueabihf',
  ppc64: 'g++-12-powerpc64le-linux-gnu',
  s390x: 'g++-12-s390x-linux-gnu',
};
// What a failed build of the target lacks, most likely.
function needs({ arch, libc }) {
  if (libc === 'musl') return ` (it needs the musl toolchain: node scripts/musl-toolchain.js ${arch})`;
  const compiler = CROSS_COMPILERS[arch];
  return compiler ? ` (it needs ${compiler}: apt-get install ${compiler})` : '';
}

// The shipped libraries of one platform, as the build names them.
function build(platform, buildDir) {
  const target = targetOf(platform);
  const result = spawnSync(
    process.execPath,
    [
      path.join(__dirname, 'build.js'),
      '--prebuilt',
      `--arch=${target.arch}`,
      `--libc=${target.libc}`,
      `--build-dir=${buildDir}`,
    ],
    // The build's progress goes to stderr: npm pack prints the tarball's name on stdout.
    { cwd: root, stdio: ['ignore', 2, 2] },
  );
  if (result.status !== 0) fail(`the ${platform} build failed${needs(target)}`);
  return JSON.parse(fs.readFileSync(path.join(buildDir, 'shipped-addons.json'), 'utf8')).map((name) =>
    path.join(buildDir, name),
  );
}

function assertLoadsHere(file, name) {
  const load = spawnSync(process.execPath, ['-p', `Object.keys(require(${JSON.stringify(file)})).join()`], {
    encoding: 'utf8',
  });
  if (load.status !== 0 || load.stdout.trim() !== EXPORTS[name]) {
    fail(`${file} does not load in this Node with the exports ${EXPORTS[name]}:\n${load.stderr}${load.stdout}`);
  }
}

const ready = [];
for (const platform of SUPPORTED) {
  const { arch, libc } = targetOf(platform);
  const suffix = platform.slice('linux-'.length);
  const buildDir = path.join(root, suffix === 'x64' ? 'build-prebuild' : `build-prebuild-${suffix}`);
  const built = build(platform, buildDir).map((file) => ({ file, name: prebuiltName(path.basename(file)) }));
  const libcSymbols = libc === 'musl' ? elf.muslSymbols(arch) : undefined;
  // The build and the loader must agree on what ships.
  const names = built.map(({ name }) => name).sort();
  const loaded = Object.values(LIBRARIES).map((library) => library.prebuilt).sort();
  if (names.join() !== loaded.join()) {
    fail(`${platform}: the build ships ${names.join(', ')}, the loader looks for ${loaded.join(', ')}`);
  }
  for (const { file, name } of built) {
    const found = elf.problems(elf.inspect(file), { profile: 'prebuilt', arch, libc, libcSymbols });
    if (found.length > 0) fail(`refusing to ship ${file}:\n  ${found.join('\n  ')}`);
    // A musl library loads in a musl host only: the host checks load it there.
    if (arch === process.arch && libc === 'glibc') assertLoadsHere(file, name);
  }
  ready.push({ platform, built });
}

// Copied only once every library of every platform passed, so that a
// refused pack leaves no mixed set. Each platform's directory is replaced
// whole, so that it holds exactly this build's libraries, and renamed into
// place, so that an interrupted pack leaves no torn file.
for (const { platform, built } of ready) {
  const destination = path.join(root, 'prebuilds', platform);
  const staging = `${destination}.tmp`;
  fs.rmSync(staging, { recursive: true, force: true });
  fs.mkdirSync(staging, { recursive: true });
  for (const { file, name } of built) fs.copyFileSync(file, path.join(staging, name));
  fs.rmSync(destination, { recursive: true, force: true });
  fs.renameSync(staging, destination);
  console.error(`exec-handoff prepack: ${path.relative(root, destination)}/ is ready: ${fs.readdirSync(destination).join(', ')}`);
}
