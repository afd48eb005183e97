'use strict';

// The prebuilts of the CPUs that run only under emulation here, checked
// without the musl toolchain, so that CI can run this while that toolchain
// builds: linux-arm (armv7l), linux-ppc64 (ppc64le) and linux-s390x.
//   node test/qemu-suite.js               (npm run test:qemu) all three
//   node test/qemu-suite.js arm s390x     those
// For each CPU: the errno and fcntl check of the test tree, cross-compiled
// with Debian's g++-12-<triplet> into build-<arch>/ (that program alone: the
// test variants are for the JavaScript suite, which does not run here), run
// by CTest in the CPU's qemu-user emulator over the cross sysroot; the prebuilt, in the tree npm
// pack builds it in (build-prebuild-<arch>/, which the pack step then finds
// built), against the prebuilt floors (scripts/elf.js); then one tarball
// with those prebuilts and this machine's own (for the x64 reference), and
// the host
// cases of test/hosts/run.js under that CPU's Node 18 and 20: installed
// with no compiler on PATH, the module loads with its two exports, execvp's
// errors in their words, an exec with doNotCloseOnExit(1), handoff() with
// env, cwd and a PATH search, from the main thread and from a worker.
// Prints how long each step took.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const elf = require('../scripts/elf.js');
const { prebuiltName } = require('../lib/load/platform.js');
const { QEMU_CPUS } = require('./support/runtimes.js');

const root = path.join(__dirname, '..');
const asked = process.argv.slice(2);
for (const arch of asked) {
  if (!(arch in QEMU_CPUS)) {
    console.error(`qemu-suite: no CPU ${arch} (there are ${Object.keys(QEMU_CPUS).join(', ')})`);
    process.exit(2);
  }
}
const cpus = asked.length > 0 ? asked : Object.keys(QEMU_CPUS);
const timings = [];

function say(line) {
  console.error(`qemu-suite: ${line}`);
}

function step(name, command, args, options = {}) {
  const started = Date.now();
  const result = spawnSync(command, args, { cwd: root, stdio: ['ignore', 'inherit', 'inherit'], ...options });
  const seconds = (Date.now() - started) / 1000;
  timings.push({ name, seconds, passed: result.status === 0 });
  if (result.error) say(`${name}: cannot run ${command}: ${result.error.message}`);
  return result.status === 0;
}

function report() {
  console.log('\nseconds  step');
  for (const { name, seconds, passed } of timings) {
    console.log(`${seconds.toFixed(1).padStart(7)}  ${name}${passed ? '' : '  FAILED'}`);
  }
}

function finish(ok) {
  report();
  process.exit(ok ? 0 : 1);
}

const shipped = (buildDir) =>
  JSON.parse(fs.readFileSync(path.join(buildDir, 'shipped-addons.json'), 'utf8')).map((name) => path.join(buildDir, name));

// x64, for the reference outcomes the emulated hosts are compared with.
const x64Dir = path.join(root, 'build-prebuild');
if (!step('build linux-x64', process.execPath, ['scripts/build.js', '--prebuilt', `--build-dir=${x64Dir}`])) finish(false);

const prebuilds = { 'linux-x64': shipped(x64Dir) };
let ok = true;
for (const arch of cpus) {
  const testDir = path.join(root, `build-${arch}`);
  const prebuiltDir = path.join(root, `build-prebuild-${arch}`);
  const built =
    step(`build linux-${arch} (ABI check)`, process.execPath,
      ['scripts/build.js', '--tests', `--arch=${arch}`, `--build-dir=${testDir}`, '--only=target_abi_check']) &&
    step(`build linux-${arch} (prebuilt)`, process.execPath, ['scripts/build.js', '--prebuilt', `--arch=${arch}`, `--build-dir=${prebuiltDir}`]);
  if (!built) {
    say(`the linux-${arch} build failed (it needs g++-12-${QEMU_CPUS[arch].triplet})`);
    ok = false;
    continue;
  }
  ok = step(`ctest linux-${arch} (errno and fcntl ABI, ${QEMU_CPUS[arch].qemu})`, 'ctest', ['--test-dir', testDir, '--output-on-failure']) && ok;
  const libraries = shipped(prebuiltDir);
  for (const file of libraries) {
    const found = elf.problems(elf.inspect(file), { profile: 'prebuilt', arch });
    for (const problem of found) say(`${file}: ${problem}`);
    ok &&= found.length === 0;
  }
  prebuilds[`linux-${arch}`] = libraries;
}
if (!ok) finish(false);

// The package as npm pack makes it, with these platforms' libraries alone:
// a copy of the tracked files, prebuilds/ filled here, the pack step skipped.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-qemu-suite-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
const copy = path.join(work, 'package');
const tracked = spawnSync('git', ['ls-files', '-z'], { cwd: root, encoding: 'utf8' });
if (tracked.status !== 0) {
  say(`git ls-files failed: ${tracked.stderr}`);
  finish(false);
}
for (const file of tracked.stdout.split('\0').filter(Boolean)) {
  if (!fs.existsSync(path.join(root, file))) continue;
  fs.mkdirSync(path.join(copy, path.dirname(file)), { recursive: true });
  fs.copyFileSync(path.join(root, file), path.join(copy, file));
}
for (const [platform, libraries] of Object.entries(prebuilds)) {
  const dir = path.join(copy, 'prebuilds', platform);
  fs.mkdirSync(dir, { recursive: true });
  for (const file of libraries) fs.copyFileSync(file, path.join(dir, prebuiltName(path.basename(file))));
}
const packed = spawnSync('npm', ['pack', '--ignore-scripts', '--silent', '--pack-destination', work], { cwd: copy, encoding: 'utf8' });
if (packed.status !== 0) {
  say(`npm pack failed: ${packed.stderr}`);
  finish(false);
}
const tarball = path.join(work, packed.stdout.trim().split('\n').at(-1));

for (const arch of cpus) {
  ok = step(`host cases on linux-${arch}, Node 18 and 20`, process.execPath, ['--test', 'test/hosts/run.js'], {
    env: { ...process.env, HOSTS: arch, HOSTS_TARBALL: tarball },
  }) && ok;
}
finish(ok);
