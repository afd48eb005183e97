'use strict';

// Which strategy handoff() takes, on every OS and runtime, with the other
// OSes simulated: pretend_platform.js sets process.platform (and takes
// process.execve away, or puts a stand-in there) before the package loads,
// on this Node (test/matrix.js runs it under Node 18 to 26) and on the Bun
// and Deno of the runtime cache (test/support/runtimes.js). The choice
// reads nothing else, so a simulated OS shows the choice that OS gets; what
// it cannot show is the OS's own behaviour after the choice.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { cacheRoot } = require('../support/runtimes.js');
const { withoutSanitizers } = require('./support/sanitizers.js');

const probe = path.join(__dirname, 'fixtures', 'strategies', 'choice_probe.cjs');

// The x64 glibc build of a runtime, `<kind>-<version>`: the cache also
// holds bun-musl-* and bun-musl-arm64-*, which this machine cannot run as
// they are.
function cachedRuntime(kind, binary) {
  const release = new RegExp(`^${kind}-\\d+\\.\\d+\\.\\d+$`);
  let names = [];
  try {
    names = fs.readdirSync(cacheRoot).filter((name) => release.test(name)).sort();
  } catch {
    names = [];
  }
  const found = names.map((name) => path.join(cacheRoot, name, binary)).filter((file) => fs.existsSync(file));
  return found.at(-1);
}

const RUNTIMES = [
  { kind: 'node', command: [process.execPath] },
  { kind: 'bun', binary: cachedRuntime('bun', path.join('bin', 'bun')), run: (bin) => [bin] },
  { kind: 'deno', binary: cachedRuntime('deno', 'deno'), run: (bin) => [bin, 'run', '-A'] },
].map((runtime) => {
  if (runtime.command !== undefined) return runtime;
  if (runtime.binary === undefined) {
    return { ...runtime, skip: `no ${runtime.kind} in ${cacheRoot} (npm run test:hosts fetches one)` };
  }
  return { ...runtime, command: runtime.run(runtime.binary) };
});

function runProbe(runtime, root, steps, env = {}) {
  const [command, ...args] = runtime.command;
  // The sanitizer run checks the module under Node; another runtime's own
  // leaks at its exit are not the module's to report.
  const base = command === process.execPath ? process.env : withoutSanitizers();
  const result = spawnSync(command, [...args, probe, root, JSON.stringify(steps)], {
    cwd: paths.root,
    env: { ...base, EXEC_HANDOFF_STRATEGY: '', EXEC_HANDOFF_TEST_PLATFORM: '', EXEC_HANDOFF_TEST_EXECVE: '', ...env },
    encoding: 'utf8',
    timeout: 60_000,
  });
  if (result.error) throw result.error;
  assert.equal(result.status, 0, `probe: ${result.stderr}`);
  return { ...JSON.parse(result.stdout.split('\n')[0]), stderr: result.stderr, stdout: result.stdout };
}

// What the package looks at to load a library, by file.
const NATIVE_FILES = /^lib\/(load\/(loader|diagnosis|platform)|relay\/(handover|worker|main))\.js$|\.node$/;

function expectedChoice(kind, platform, hadExecve) {
  if (platform === 'linux') return 'native';
  if (platform === 'win32' || kind === 'deno') return 'spawn';
  return hadExecve ? 'execve' : 'spawn';
}

const unavailableRaw = (platform, name) => ({
  code: 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM',
  message:
    `exec-handoff: ${name}() replaces a Linux process and is not available on ${platform}; ` +
    "use handoff() from 'exec-handoff/handoff', which starts the program there as well as the OS allows",
});

const MISSING = {
  code: 'ENOENT',
  message: "ENOENT: no such file or directory, execve 'exec-handoff-no-such-program'",
  cause: 'ENOENT',
};

// The OSes as each runtime would see them: with the runtime's own
// process.execve, without one, and with one where the runtime lacks it.
const SIMULATED = [
  { platform: 'linux' },
  { platform: 'darwin' },
  { platform: 'darwin', execve: 'none' },
  { platform: 'darwin', execve: 'stand-in' },
  { platform: 'freebsd', execve: 'stand-in' },
  { platform: 'win32', execve: 'stand-in' },
  { platform: 'win32', execve: 'none' },
];

for (const runtime of RUNTIMES) {
  test(`the choice on every OS under ${runtime.kind}, simulated`, { skip: runtime.skip }, () => {
    for (const row of SIMULATED) {
      const trace = `${runtime.kind} on ${row.platform}, process.execve ${row.execve ?? 'as the runtime has it'}`;
      const report = runProbe(runtime, paths.root, ['strategy', 'missing', ...(row.platform === 'linux' ? [] : ['raw'])], {
        EXEC_HANDOFF_TEST_PLATFORM: row.platform,
        EXEC_HANDOFF_TEST_EXECVE: row.execve ?? '',
      });
      const expected = expectedChoice(runtime.kind, row.platform, report.hadExecve);
      assert.deepEqual(report.strategy, [expected, expected], trace);
      assert.deepEqual(report.missing, MISSING, trace);
      assert.deepEqual(report.warnings, [], trace);
      if (runtime.kind === 'node') {
        assert.equal(report.childProcess, expected === 'spawn', `${trace}: node:child_process loaded`);
      }
      if (row.platform === 'linux') continue;
      assert.deepEqual(report.raw, {
        keys: ['execvp', 'doNotCloseOnExit'],
        execvp: unavailableRaw(row.platform, 'execvp'),
        doNotCloseOnExit: unavailableRaw(row.platform, 'doNotCloseOnExit'),
      }, trace);
      assert.deepEqual(report.loaded.filter((file) => NATIVE_FILES.test(file)), [], `${trace}: nothing native looked for`);
      assert.equal(report.dlopened, 0, `${trace}: nothing loaded`);
    }
  });
}

test('EXEC_HANDOFF_STRATEGY forces a strategy; one this runtime cannot run, or an unknown name, is an error', () => {
  const node = RUNTIMES[0];
  const unavailable = (message) => ({ code: 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM', message });
  const noExecve =
    `handoff(): EXEC_HANDOFF_STRATEGY is execve, and this runtime has no process.execve (linux, node ${process.version}); ` +
    'it needs a POSIX system and Node 22.15 or later, or Bun';
  const unknown = {
    code: 'ERR_EXEC_HANDOFF_STRATEGY',
    message: 'EXEC_HANDOFF_STRATEGY must be one of native, execve, spawn (or unset), and it is "Spawn"',
  };
  for (const { trace, env, strategy, lookedForLibrary } of [
    { trace: 'spawn on Linux', env: { EXEC_HANDOFF_STRATEGY: 'spawn' }, strategy: 'spawn', lookedForLibrary: false },
    {
      trace: 'execve on Linux with a process.execve',
      env: { EXEC_HANDOFF_STRATEGY: 'execve', EXEC_HANDOFF_TEST_EXECVE: 'stand-in' },
      strategy: 'execve',
      lookedForLibrary: false,
    },
    {
      trace: 'execve without process.execve',
      env: { EXEC_HANDOFF_STRATEGY: 'execve', EXEC_HANDOFF_TEST_EXECVE: 'none' },
      strategy: unavailable(noExecve),
      lookedForLibrary: false,
    },
    {
      trace: 'native on macOS',
      env: { EXEC_HANDOFF_STRATEGY: 'native', EXEC_HANDOFF_TEST_PLATFORM: 'darwin' },
      strategy: unavailable('handoff(): the native strategy runs on Linux alone, and this is darwin'),
      lookedForLibrary: false,
    },
    { trace: 'native on Linux', env: { EXEC_HANDOFF_STRATEGY: 'native' }, strategy: 'native', lookedForLibrary: true },
    { trace: 'an empty value, as unset', env: { EXEC_HANDOFF_STRATEGY: '' }, strategy: 'native', lookedForLibrary: true },
    { trace: 'an unknown name', env: { EXEC_HANDOFF_STRATEGY: 'Spawn' }, strategy: unknown, lookedForLibrary: false },
  ]) {
    const report = runProbe(node, paths.root, ['strategy', 'missing'], env);
    assert.deepEqual(report.strategy, [strategy, strategy], trace);
    // handoff() rejects with what strategy() throws, after checking its
    // arguments, and starts nothing.
    assert.deepEqual(report.missing, typeof strategy === 'string' ? MISSING : strategy, trace);
    assert.equal(report.loaded.includes('lib/load/loader.js'), lookedForLibrary, `${trace}: library looked for`);
  }
});

// A copy of the package with no library at all, as on a processor with no
// prebuilt and no compiler, or with one that is cut short.
function copyOfPackage(t, library) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-copy-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const entry of ['package.json', 'index.js', 'handoff.js', 'lib']) {
    fs.cpSync(path.join(paths.root, entry), path.join(dir, entry), { recursive: true });
  }
  if (library !== undefined) {
    fs.mkdirSync(path.join(dir, 'build'));
    fs.writeFileSync(path.join(dir, 'build', 'exec_handoff_handover.node'), library);
  }
  return dir;
}

test('on Linux with no library, handoff() falls to the next strategy and warns once; a broken library stays an error', (t) => {
  const node = RUNTIMES[0];
  const bare = copyOfPackage(t);
  for (const [execve, fallback] of [['none', 'spawn'], ['stand-in', 'execve']]) {
    const trace = `no library, process.execve ${execve}`;
    const report = runProbe(node, bare, ['strategy', 'missing'], { EXEC_HANDOFF_TEST_EXECVE: execve });
    assert.deepEqual(report.strategy, [fallback, fallback], trace);
    assert.deepEqual(report.missing, MISSING, trace);
    assert.equal(report.warnings.length, 1, `${trace}: one warning`);
    const [warning] = report.warnings;
    assert.equal(warning.code, 'EXEC_HANDOFF_FALLBACK', trace);
    assert.match(
      warning.message,
      new RegExp(`^handoff\\(\\) uses the ${fallback} strategy .*: there is no native library on this machine\\.\\nexec-handoff: the native hand-over library is missing\\.`),
      trace,
    );
  }
  const ran = runProbe(node, bare, ['run'], { EXEC_HANDOFF_TEST_EXECVE: 'none' });
  assert.match(ran.stdout, /\nran\n$/, 'the fallback starts the program');
  assert.match(ran.stderr, /\[EXEC_HANDOFF_FALLBACK\]/, 'the warning is written before the program runs');

  const forced = runProbe(node, bare, ['strategy'], { EXEC_HANDOFF_STRATEGY: 'native' });
  assert.equal(forced.strategy[0].code, 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM', 'forced native');
  assert.equal(forced.strategy[0].cause, 'ERR_EXEC_HANDOFF_LOAD', 'forced native: the loader\'s error as cause');
  assert.deepEqual(forced.warnings, [], 'forced native: no fallback');

  const whole = fs.readFileSync(paths.handover);
  const broken = runProbe(node, copyOfPackage(t, whole.subarray(0, whole.length >> 1)), ['strategy', 'missing']);
  assert.equal(broken.strategy[0].code, 'ERR_EXEC_HANDOFF_LOAD', 'broken library');
  assert.match(broken.strategy[0].message, /cannot be loaded.*found, but it is cut short/s, 'broken library: diagnosis');
  assert.deepEqual(broken.missing, broken.strategy[0], 'broken library: handoff() rejects alike');
  assert.deepEqual(broken.warnings, [], 'broken library: no fallback');
});
