'use strict';

// Every host a launcher runs on, against the packed tarball: Node 18-26 on
// linux-x64 and on linux-arm64 (under qemu-aarch64-static with the cross
// sysroot), Node 18 and 20 on linux-arm, linux-ppc64 and linux-s390x (each
// in its qemu-user emulator over Debian's cross sysroot), Bun and Deno on
// linux-x64, Bun's musl builds on linux-x64-musl
// and linux-arm64-musl (qemu over the musl sysroot), each running the cases
// of test/hosts/cases.cjs through require and through import; and, for
// musl, where no Node is built, minimal_host.cpp, a Node-API host of our
// own built with the musl toolchain, on both architectures. The outcomes
// are compared with those of this Node on x64; an exec must keep the pid and exactly the kept descriptors,
// and handoff() must deliver every queued byte before the program's own.
// Each Node's install runs the install step under that Node with no compiler
// on PATH.
//   node test/hosts/run.js                     (npm run test:hosts) every host
//   HOSTS=x64,arm64,arm,ppc64,s390x,bun,deno,bun-musl,bun-musl-arm64,musl-host
//                                             only those (the default: all)
//   HOSTS_TARBALL=exec-handoff-0.1.0.tgz      that tarball instead of a fresh npm pack
// Runtimes come from the cache of test/support/runtimes.js.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const runtimes = require('../support/runtimes.js');
const elf = require('../../scripts/elf.js');
const { bareBin, userEnv, assertNoToolchain, which } = require('../support/bare-env.js');
const { SUPPORTED } = require('../../lib/load/platform.js');

const root = path.join(__dirname, '..', '..');
const fixtures = path.join(root, 'test', 'hosts');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-hosts-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const chosen = (process.env.HOSTS ?? 'x64,arm64,arm,ppc64,s390x,bun,deno,bun-musl,bun-musl-arm64,musl-host').split(',');
const JSON_CASES = ['load', 'errors', 'handoff-errors', 'handoff-search'];
const ENTRIES = ['entry.cjs', 'entry.mjs'];
// What the program the process was handed to reports, by case: the pid
// Node had, and what the case gave it. The cases in QUEUED leave 1 MiB
// queued on stdout, which handoff() must deliver first.
const QUEUED = ['handoff', 'handoff-worker'];
const HANDED_OVER = {
  exec: (pid, how) => new RegExp(`^pid ${pid} exec-${how}\\nfd \\d+ open kept-bytes\\nfd \\d+ closed\\n$`),
  handoff: (pid, how) => new RegExp(`^pid ${pid} handoff-${how}\\nfd \\d+ open kept-bytes\\n$`),
  // From a worker, with the module on the main thread: the main thread's
  // nice value, set after the worker started.
  'handoff-worker': (pid, how, nice) =>
    new RegExp(`^pid ${pid} handoff-${how}\\nfd \\d+ open kept-bytes\\nnice ${nice}\\n$`),
  'handoff-script': (pid, how) => new RegExp(`^pid ${pid} script-${how} second\\n$`),
  // In the directory and the environment given, the program found on that
  // environment's PATH.
  'handoff-cwd-env': (pid, how) => new RegExp(`^pid ${pid} cwd-env-${how} /\\S+/cwd-\\w{6} grüße\\n$`),
  // An empty environment: 0 bytes of it.
  'handoff-default-path': (pid, how) => new RegExp(`^pid ${pid} default-path-${how} 0\\n$`),
  // 150,000 arguments, the first four sh's own.
  worker: (pid, how) => new RegExp(`^pid ${pid} worker-${how} 149996\\n$`),
};

function run(command, args, options) {
  const started = Date.now();
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 600_000, maxBuffer: 16 << 20, ...options });
  if (result.error) throw result.error;
  result.seconds = (Date.now() - started) / 1000;
  return result;
}

function packed() {
  if (process.env.HOSTS_TARBALL) return path.resolve(process.env.HOSTS_TARBALL);
  const pack = run('npm', ['pack', '--json', '--pack-destination', work], { cwd: root });
  assert.equal(pack.status, 0, pack.stderr);
  const [report] = JSON.parse(pack.stdout.slice(pack.stdout.indexOf('[')));
  const files = report.files.map((file) => file.path);
  for (const platform of SUPPORTED) {
    assert.ok(files.includes(`prebuilds/${platform}/exec-handoff.node`), `${platform} in ${files.join(' ')}`);
  }
  return path.join(work, report.filename);
}

// A fresh project with the tarball installed by `npm install` under `env`,
// and the host fixtures beside it.
function installedApp(name, tarball, env, npm = ['npm']) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
  const install = run(npm[0], [...npm.slice(1), 'install', tarball, '--no-audit', '--no-fund', '--prefer-offline'], {
    cwd: dir,
    env,
  });
  assert.equal(install.status, 0, `${name}: npm install\n${install.stderr}`);
  assert.equal(fs.existsSync(path.join(dir, 'node_modules', 'exec-handoff', 'build')), false, `${name}: nothing was built`);
  for (const file of ['cases.cjs', ...ENTRIES]) fs.copyFileSync(path.join(fixtures, file), path.join(dir, file));
  return { dir, seconds: install.seconds };
}

// Runs one case: host.command is [file, ...args] before the entry file.
function runCase(host, app, entry, name, env) {
  const [file, ...args] = host.command;
  return run(file, [...args, entry, name], { cwd: app, env, timeout: 180_000 });
}

function parsed(result, trace) {
  assert.equal(result.status, 0, `${trace}: exit ${result.status} ${result.signal ?? ''}\n${result.stderr}`);
  try {
    return JSON.parse(result.stdout);
  } catch {
    assert.fail(`${trace}: stdout is not JSON: ${JSON.stringify(result.stdout.slice(0, 500))}\n${result.stderr}`);
  }
}

// The pid Node reported before the exec, the program's report after it
// (from a worker, also the nice value the main thread set).
function assertHandedOver(result, trace, { how, kind, queued }) {
  const [, pid, nice] = /^pid (\d+)(?: nice (\d+))?\n$/.exec(result.stderr) ?? [];
  assert.ok(pid, `${trace}: stderr ${JSON.stringify(result.stderr.slice(0, 2000))}`);
  assert.equal(result.status, 0, `${trace}: exit status`);
  const prefix = queued ? `${'x'.repeat(1 << 20)}\n` : '';
  assert.ok(
    result.stdout.length >= prefix.length,
    `${trace}: ${result.stdout.length} bytes of stdout, fewer than the ${prefix.length} queued`,
  );
  assert.equal(result.stdout.slice(0, prefix.length), prefix, `${trace}: the queued output, whole and first`);
  assert.match(result.stdout.slice(prefix.length), HANDED_OVER[kind](pid, how, nice), trace);
}

// A few rows of the reference itself, so that a library broken the same way
// on every host cannot pass by agreeing with itself.
function assertErrorTable(rows, trace) {
  const failed = (code, message) => ({ thrown: 'Error', code, message });
  assert.deepEqual(rows['execvp: no such program'], failed('GenericFailure', 'execvp failed with code ENOENT: No such file or directory'), trace);
  assert.deepEqual(rows['execvp: zero byte'], failed('GenericFailure', 'Invalid string'), trace);
  assert.deepEqual(rows['execvp: args not an array'], failed('InvalidArg', 'Given napi value is not an array'), trace);
  assert.deepEqual(rows['execvp: toJSON throws'], { sameObject: true }, trace);
  assert.deepEqual(rows['doNotCloseOnExit: negative'], failed('GenericFailure', 'fcntl failed with code EBADF: Bad file number'), trace);
  assert.deepEqual(rows['doNotCloseOnExit: an open descriptor'], { returned: 'undefined', before: true, after: false }, trace);
}

const reference = {};
function referenceOutcome(tarball, entry, name) {
  const key = `${entry} ${name}`;
  if (!(key in reference)) {
    reference.app ??= installedApp('reference', tarball, userEnv(process.env.PATH)).dir;
    reference[key] = parsed(runCase({ command: [process.execPath] }, reference.app, entry, name, userEnv(process.env.PATH)), `reference ${key}`);
    if (name === 'errors') assertErrorTable(reference[key], `reference ${key}`);
  }
  return reference[key];
}

// Every case through both entries on one host, each a subtest; a case the
// host is known to fail (host.known[case]: why) is reported as a todo.
async function checkHost(t, host, tarball, app, env) {
  let seconds = 0;
  let count = 0;
  for (const entry of ENTRIES) {
    const how = entry.endsWith('.cjs') ? 'require' : 'import';
    for (const name of [...JSON_CASES, ...Object.keys(HANDED_OVER)]) {
      const trace = `${host.name} ${how} ${name}`;
      await t.test(`${how} ${name}`, { todo: host.known?.[name] ?? false }, () => {
        const result = runCase(host, app, entry, name, env);
        seconds += result.seconds;
        count += 1;
        if (JSON_CASES.includes(name)) {
          assert.deepEqual(parsed(result, trace), referenceOutcome(tarball, entry, name), trace);
        } else {
          assertHandedOver(result, trace, { how, kind: name, queued: QUEUED.includes(name) });
        }
      });
    }
  }
  t.diagnostic(`${host.name}: ${count} cases in ${seconds.toFixed(1)} s`);
}

let tarball;
test('npm pack holds the libraries of every platform', () => {
  tarball = packed();
});

test('linux-x64: installs with no compiler on PATH and passes the host cases under Node 18-26', {
  skip: chosen.includes('x64') ? false : 'HOSTS leaves x64 out',
}, async (t) => {
  assert.ok(tarball, 'the pack step made a tarball');
  for (const major of runtimes.MAJORS) {
    const version = runtimes.newestRelease(major, t.diagnostic.bind(t));
    const binary = runtimes.fetchRuntime(version, t.diagnostic.bind(t));
    const dir = path.join(work, `x64-${major}`);
    const env = userEnv(bareBin(dir, { nodeScript: `#!/bin/sh\nexec ${binary} "$@"\n` }));
    assertNoToolchain(env, dir);
    const app = installedApp(`app-x64-${major}`, tarball, env, [process.execPath, which('npm')]);
    await checkHost(t, { name: `Node ${version} x64`, command: [binary] }, tarball, app.dir, env);
  }
});

// Node on a CPU other than this machine's, in qemu-user: `kind` names the
// runtime (test/support/runtimes.js), `majors` its releases. The official
// Node 18 binary of each CPU is also the measure of the prebuilt's floors:
// no glibc version above the newest it asks for, no library it lacks.
function emulatedNodeTest({ arch, kind, majors }) {
  const platform = `linux-${arch}`;
  test(`${platform}: installs with no compiler on PATH and passes the host cases under Node ${majors.join(', ')}`, {
    skip: chosen.includes(arch) ? false : `HOSTS leaves ${arch} out`,
  }, async (t) => {
    assert.ok(tarball, 'the pack step made a tarball');
    for (const major of majors) {
      const version = runtimes.newestReleaseOf(kind, major, t.diagnostic.bind(t));
      const binary = runtimes.fetchRuntimeOf(kind, version, t.diagnostic.bind(t));
      if (major === 18) {
        const floors = elf.nodeFloors(binary);
        const own = elf.platformOf(arch);
        assert.deepEqual(
          { machine: floors.machine, data: floors.data, glibcFloor: floors.glibcFloor },
          { machine: own.machine, data: own.data, glibcFloor: own.glibcFloor },
          `the floors of ${platform} against Node ${version}'s own binary`,
        );
        assert.deepEqual(own.allowedNeeded.filter((name) => !floors.needed.includes(name)), [],
          `what a ${platform} prebuilt may need, and Node ${version} needs too (${floors.needed.join(', ')})`);
      }
      const started = Date.now();
      const [emulator, ...rest] = runtimes.runtimeCommand(kind, binary);
      assert.ok(which(emulator), `${emulator} is on PATH (apt-get install qemu-user-static)`);
      const command = [which(emulator), ...rest];
      // `node` on this PATH is the emulated runtime, with its own children
      // started the same way; npm itself stays on x64 Node.
      const nodeScript =
        '#!/bin/sh\n' +
        `EXEC_HANDOFF_EMULATOR='${command.slice(0, -1).join('\n')}' ` +
        `NODE_OPTIONS='--require ${path.join(fixtures, 'qemu_spawn.cjs')}' ` +
        `exec ${command.join(' ')} "$@"\n`;
      const dir = path.join(work, `${arch}-${major}`);
      const env = userEnv(bareBin(dir, { nodeScript }));
      assertNoToolchain(env, dir);
      const reported = run('node', ['-p', 'process.arch + " " + process.version'], { cwd: dir, env });
      assert.equal(reported.stdout.trim(), `${arch} v${version}`, reported.stderr);
      const app = installedApp(`app-${arch}-${major}`, tarball, env, [process.execPath, which('npm')]);
      t.diagnostic(`Node ${version} ${arch}: npm install in ${app.seconds.toFixed(1)} s`);
      const loaded = run('node', ['-e', "require('exec-handoff'); console.log(Object.keys(require.cache).find((f) => f.endsWith('.node')))"], { cwd: app.dir, env });
      assert.equal(loaded.stdout.trim(), path.join(app.dir, 'node_modules', 'exec-handoff', 'prebuilds', platform, 'exec-handoff.node'), loaded.stderr);
      await checkHost(t, { name: `Node ${version} ${arch}`, command: [path.join(dir, 'bin', 'node')] }, tarball, app.dir, env);
      t.diagnostic(`Node ${version} ${arch}: ${((Date.now() - started) / 1000).toFixed(1)} s in all`);
    }
  });
}

emulatedNodeTest({ arch: 'arm64', kind: 'node-arm64', majors: runtimes.MAJORS });
for (const arch of Object.keys(runtimes.QEMU_CPUS)) {
  emulatedNodeTest({ arch, kind: `node-${arch}`, majors: runtimes.QEMU_MAJORS });
}

// Prints the path of the main library as the process has it mapped.
const LIBRARY_MAPPED =
  "require('exec-handoff'); console.log(require('node:fs').readFileSync('/proc/self/maps', 'utf8')" +
  ".split('\\n').map((line) => line.split(/\\s+/).slice(5).join(' ')).find((file) => file.endsWith('/exec-handoff.node')))";

for (const { kind, major, label, platform, args, known } of [
  { kind: 'bun', major: 1, label: 'Bun', platform: 'linux-x64', args: [] },
  // -A: Deno loads a native library only with every permission granted.
  { kind: 'deno', major: 2, label: 'Deno', platform: 'linux-x64', args: ['run', '-A'] },
  { kind: 'bun-musl', major: 1, label: 'Bun (musl)', platform: 'linux-x64-musl', args: [] },
  { kind: 'bun-musl-arm64', major: 1, label: 'Bun (musl, arm64)', platform: 'linux-arm64-musl', args: [] },
]) {
  test(`${label} on ${platform} passes the host cases`, {
    skip: chosen.includes(kind) ? false : `HOSTS leaves ${kind} out`,
  }, async (t) => {
    assert.ok(tarball, 'the pack step made a tarball');
    const version = runtimes.newestReleaseOf(kind, major, t.diagnostic.bind(t));
    const binary = runtimes.fetchRuntimeOf(kind, version, t.diagnostic.bind(t));
    const command = [...runtimes.runtimeCommand(kind, binary), ...args];
    const env = userEnv(process.env.PATH);
    const app = installedApp(`app-${kind}`, tarball, env);
    // The library mapped into Bun is that of its platform: the loader told
    // musl from glibc by the runtime's own interpreter, on a machine that
    // has both loaders installed.
    if (kind.startsWith('bun')) {
      const mapped = run(command[0], [...command.slice(1), '-e', LIBRARY_MAPPED], { cwd: app.dir, env });
      assert.equal(
        mapped.stdout.trim(),
        path.join(app.dir, 'node_modules', 'exec-handoff', 'prebuilds', platform, 'exec-handoff.node'),
        mapped.stderr,
      );
    }
    await checkHost(t, { name: `${label} ${version}`, command, known }, tarball, app.dir, env);
  });
}

// The musl prebuilts in a host of our own (minimal_host.cpp), built with the
// musl toolchain: what a musl Node would do with them, with no Node.
// The hand-over returns a failed start as a record of its fields.
const MUSL_HOST_EXPECTED = {
  'handover: no such program': {
    returned: 'record', code: 'ENOENT', errno: 2, syscall: 'execve', description: 'No such file or directory',
  },
  'handover: no such directory': {
    returned: 'record', code: 'ENOENT', errno: 2, syscall: 'chdir', description: 'No such file or directory',
  },
};
for (const arch of ['x64', 'arm64']) {
  test(`minimal_host on linux-${arch}-musl: load, errors, exec and handover as Node on glibc has them`, {
    skip: chosen.includes('musl-host') ? false : 'HOSTS leaves musl-host out',
  }, async (t) => {
    assert.ok(tarball, 'the pack step made a tarball');
    const { toolchain, isBuilt } = require('../../scripts/musl-toolchain.js');
    assert.ok(isBuilt(arch), `the musl toolchain for ${arch} is built (node scripts/musl-toolchain.js ${arch})`);
    const tc = toolchain(arch);
    const host = path.join(work, `minimal_host-${arch}`);
    const compile = run(tc.cxx, [
      '-std=c++23', '-O1', '-Wall', '-Wextra', '-Werror', '-pthread', '-DNAPI_VERSION=8',
      '-isystem', require('node-api-headers').include_dir,
      // The host's Node-API functions are for the library to bind to.
      '-rdynamic', '-static-libstdc++', '-static-libgcc',
      '-o', host, path.join(fixtures, 'minimal_host.cpp'),
    ]);
    assert.equal(compile.status, 0, compile.stderr);
    const unpacked = path.join(work, 'unpacked');
    if (!fs.existsSync(unpacked)) {
      fs.mkdirSync(unpacked);
      assert.equal(run('tar', ['-xzf', tarball, '-C', unpacked]).status, 0);
    }
    const library = (name) => path.join(unpacked, 'package', 'prebuilds', `linux-${arch}-musl`, name);
    const [main, handover] = [library('exec-handoff.node'), library('exec-handoff-handover.node')];
    // x64 through the kernel and musl's loader (Debian's musl); arm64 in qemu
    // over the toolchain's sysroot.
    const prefix = arch === 'x64' ? [] : [runtimes.QEMU_AARCH64, '-cpu', 'cortex-a72', '-L', tc.sysroot];
    const hosted = (...args) => {
      const [file, ...rest] = [...prefix, host, ...args];
      return run(file, rest, { env: userEnv(process.env.PATH) });
    };
    const json = (result, trace) => parsed(result, `minimal_host ${trace}`);

    await t.test('load', () => {
      assert.deepEqual(json(hosted('load', main), 'load main'), { exports: ['execvp', 'doNotCloseOnExit'], types: ['function', 'function'] });
      assert.deepEqual(json(hosted('load', handover), 'load handover'), { exports: ['handover', 'mainThreadServes', 'postToMainThread', 'openMailbox', 'closeMailbox', 'postToMailbox', 'takeFromMailbox', 'exchangeMailboxState'], types: Array(8).fill('function') });
    });
    await t.test('errors: the rows Node on glibc gives', () => {
      const rows = json(hosted('errors', main, handover), 'errors');
      const node = referenceOutcome(tarball, 'entry.cjs', 'errors');
      for (const [name, row] of Object.entries(rows)) {
        assert.deepEqual(row, node[name] ?? MUSL_HOST_EXPECTED[name], name);
      }
      assert.deepEqual(Object.keys(rows).filter((name) => !(name in node) && !(name in MUSL_HOST_EXPECTED)), []);
    });
    for (const [scenario, word, count] of [['exec', 'exec', 0], ['exec-thread', 'thread', 149996], ['handover', 'handover', 'own-environment']]) {
      await t.test(scenario, () => {
        const result = hosted(scenario, scenario === 'handover' ? handover : main);
        const pid = /^pid (\d+)\n$/.exec(result.stderr)?.[1];
        assert.ok(pid, `${scenario}: stderr ${JSON.stringify(result.stderr.slice(0, 2000))}`);
        assert.equal(result.stdout, `pid ${pid} ${word} ${count}\n`, scenario);
        assert.equal(result.status, 0);
      });
    }
  });
}
