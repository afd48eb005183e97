'use strict';

// Configures and builds the native library with CMake.
//   node scripts/build.js           for this machine (npm install's fallback,
//                                   npm run build, --build-from-source): the
//                                   C++ runtime linked dynamically
//   node scripts/build.js --tests   also the test variants, unit tests and
//                                   helpers, linked as the prebuilt ships
//   --prebuilt                      linked as the prebuilt ships: static C++
//                                   runtime, glibc stand-ins (the pack step)
//   --source                        with --tests: linked as a source build
//   --arch=arm64                    cross-compiled for Linux arm64
//                                   (g++-12-aarch64-linux-gnu); likewise
//                                   arm (armv7l), ppc64 (ppc64le), s390x and
//                                   riscv64 with g++-12-<triplet> (see TOOLCHAINS)
//   --libc=musl                     for Linux with musl (Alpine), x64 or
//                                   arm64 by --arch, with the g++ 12 that
//                                   scripts/musl-toolchain.js builds
//   --build-dir=DIR                 another build tree than build/
//   --only=TARGET                   build that CMake target alone (CI's
//                                   cross ABI checks: --only=target_abi_check)
//   --warnings-as-errors            the team's builds (--tests and --prebuilt
//                                   imply it); never an install, where a newer
//                                   compiler's new warning must not fail the user
// Extra -D options after `--` go to CMake unchanged.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const args = process.argv.slice(2);
const dashdash = args.indexOf('--');
const extra = dashdash >= 0 ? args.slice(dashdash + 1) : [];
const flags = dashdash >= 0 ? args.slice(0, dashdash) : args;
const tests = flags.includes('--tests');
const prebuilt = flags.includes('--prebuilt') || (tests && !flags.includes('--source'));
const warningsAsErrors = tests || prebuilt || flags.includes('--warnings-as-errors');
const archFlag = flags.find((flag) => flag.startsWith('--arch='));
const arch = archFlag ? archFlag.slice('--arch='.length) : process.arch;
const libcFlag = flags.find((flag) => flag.startsWith('--libc='));
const libcName = libcFlag ? libcFlag.slice('--libc='.length) : 'glibc';
if (!['glibc', 'musl'].includes(libcName)) {
  console.error(`exec-handoff: no C library ${libcName} (there are glibc and musl)`);
  process.exit(2);
}
const libc = libcName === 'glibc' ? undefined : libcName;
// Cross toolchain files by target; a build for this machine needs none.
const TOOLCHAINS = {
  'arm64': 'aarch64-linux-gnu.cmake',
  'arm': 'arm-linux-gnueabihf.cmake',
  'ppc64': 'powerpc64le-linux-gnu.cmake',
  's390x': 's390x-linux-gnu.cmake',
  'riscv64': 'riscv64-linux-gnu.cmake',
  'x64-musl': 'x86_64-linux-musl.cmake',
  'arm64-musl': 'aarch64-linux-musl.cmake',
};
const target = libc === undefined ? arch : `${arch}-${libc}`;
const crossBuild = target !== process.arch;
if (crossBuild && !(process.arch === 'x64' && target in TOOLCHAINS)) {
  console.error(`exec-handoff: cannot build for ${target} on ${process.arch}`);
  process.exit(2);
}
const onlyFlag = flags.find((flag) => flag.startsWith('--only='));
const only = onlyFlag ? ['--target', onlyFlag.slice('--only='.length)] : [];
const buildDirFlag = flags.find((flag) => flag.startsWith('--build-dir='));
const buildDir = buildDirFlag
  ? path.resolve(buildDirFlag.slice('--build-dir='.length))
  : path.join(root, 'build');

function run(command, commandArgs) {
  const result = spawnSync(command, commandArgs, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`exec-handoff: cannot run ${command}: ${result.error.message}`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status ?? 1);
}

// Resolved the way Node resolves packages, so that it is found whether it sits
// in this checkout's node_modules or, in an installed package, hoisted beside
// it in the user's node_modules.
// The musl cross compiler lives in a cache outside the tree; its script
// knows where, and is not in the package (only the pack step uses it).
function muslToolchainPrefix() {
  const { toolchain, isBuilt } = require('./musl-toolchain.js');
  if (!isBuilt(arch)) {
    console.error(`exec-handoff: the musl toolchain for ${arch} is not built: run node scripts/musl-toolchain.js ${arch}`);
    process.exit(1);
  }
  return toolchain(arch).prefix;
}

function nodeApiHeaders() {
  try {
    return require('node-api-headers').include_dir;
  } catch (error) {
    console.error(
      `exec-handoff: cannot find the npm package node-api-headers (${error.message}); ` +
        'run npm install first',
    );
    process.exit(1);
  }
}

// A tree configured from another copy of the sources (a checkout or an
// installed package moved or copied with its build/) makes CMake refuse to
// configure; its cache is dropped so that the tree is configured afresh.
function dropForeignCache() {
  const cache = path.join(buildDir, 'CMakeCache.txt');
  let text;
  try {
    text = fs.readFileSync(cache, 'utf8');
  } catch {
    return;
  }
  const home = /^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$/m.exec(text)?.[1];
  if (home === undefined || path.resolve(home) === path.resolve(root)) return;
  console.error(`exec-handoff: ${buildDir} was configured from ${home}; configuring it afresh`);
  fs.rmSync(cache, { force: true });
  fs.rmSync(path.join(buildDir, 'CMakeFiles'), { recursive: true, force: true });
}
dropForeignCache();

run('cmake', [
  '-S', root,
  '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DEXEC_HANDOFF_TESTS=${tests ? 'ON' : 'OFF'}`,
  `-DEXEC_HANDOFF_PREBUILT=${prebuilt ? 'ON' : 'OFF'}`,
  // Always given, so that a tree configured by the team and built again by
  // an install does not keep the setting.
  `-DCMAKE_COMPILE_WARNING_AS_ERROR=${warningsAsErrors ? 'ON' : 'OFF'}`,
  `-DNODE_API_HEADERS_DIR=${nodeApiHeaders()}`,
  ...(crossBuild ? [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', TOOLCHAINS[target])}`] : []),
  ...(libc === 'musl' ? [`-DEXEC_HANDOFF_MUSL_TOOLCHAIN=${muslToolchainPrefix()}`] : []),
  ...extra,
]);
// A bare --parallel is make's unbounded -j: a compiler for every source at
// once, some gigabytes on a small container during npm install. One job per
// CPU this process may use, unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL
  ? []
  : [String(Math.max(1, os.availableParallelism?.() ?? os.cpus().length))];
run('cmake', ['--build', buildDir, '--parallel', ...jobs, ...only]);
