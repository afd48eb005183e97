'use strict';

// Every strategy of handoff(), forced on Linux with EXEC_HANDOFF_STRATEGY,
// against one table of cases: what the program receives and what the
// launcher's parent sees must not depend on the strategy, but for the pid,
// which only the spawn strategy changes.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { runtimeFor } = require('./support/strategy_runtimes.js');

const launcher = path.join(__dirname, 'fixtures', 'strategies', 'launcher.js');
const STRATEGIES = ['native', 'execve', 'spawn'];
const FLOOD = 4 * 1024 * 1024;

// Programs on a PATH of the test's own: `tool` twice, the first not
// executable; a script with no interpreter line, which runs under /bin/sh.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-strategies-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
const denied = path.join(work, 'denied');
const allowed = path.join(work, 'allowed');
const cwd = path.join(work, 'start here');
for (const dir of [denied, allowed, cwd]) fs.mkdirSync(dir);
fs.writeFileSync(path.join(denied, 'tool'), '#!/bin/sh\necho "tool from denied"\n', { mode: 0o644 });
fs.writeFileSync(path.join(allowed, 'tool'), '#!/bin/sh\necho "tool from allowed $*"\n', { mode: 0o755 });
fs.writeFileSync(path.join(allowed, 'plain'), 'echo "plain script $1"\n', { mode: 0o755 });
fs.writeFileSync(path.join(denied, 'only-denied'), '#!/bin/sh\n', { mode: 0o644 });
// An ELF header and nothing a kernel can start: it passes every check made
// before the exec, which fails with ENOEXEC.
const foreign = path.join(allowed, 'foreign');
fs.writeFileSync(foreign, Buffer.concat([Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1]), Buffer.from('\necho "run by sh"\n')]), { mode: 0o755 });
const PATH = `${denied}:${allowed}:/usr/bin:/bin`;

function launch(runtime, strategy, plan) {
  const result = spawnSync(runtime, [launcher, JSON.stringify(plan)], {
    cwd: paths.root,
    env: { ...process.env, EXEC_HANDOFF_STRATEGY: strategy },
    encoding: 'utf8',
    maxBuffer: 4 * FLOOD,
    timeout: 60_000,
  });
  if (result.error) throw result.error;
  return result;
}

// What the launcher's stderr says of itself, and the rest.
function launcherLines(stderr) {
  const [first, ...rest] = stderr.split('\n');
  const match = /^strategy (\w+) pid (\d+)$/.exec(first);
  assert.ok(match, `the launcher's first line: ${first}`);
  return { strategy: match[1], pid: Number(match[2]), rest: rest.join('\n') };
}

// The process stays in its own directory whatever `cwd` was given.
const rejected = (code, file, syscall = 'execve', extra = '') => ({
  cwd: paths.root,
  code,
  errno: -os.constants.errno[code],
  syscall,
  path: syscall === 'chdir' ? extra : file,
  message:
    syscall === 'chdir'
      ? `${code}: ${code === 'ENOENT' ? 'no such file or directory' : 'not a directory'}, chdir '${extra}', starting '${file}'`
      : `${code}: ${code === 'ENOENT' ? 'no such file or directory' : 'permission denied'}, execve '${file}'`,
});

// Each case: the plan, and what the launcher's parent must see. `stdout`
// is exact; `samePid` whether the program ran as the launcher's process.
const CASES = [
  {
    name: 'bytes still queued on a pipe come before the program\'s own',
    plan: { flood: FLOOD, file: 'sh', args: ['sh', '-c', 'echo; echo program'] },
    stdout: `${'x'.repeat(FLOOD)}\nprogram\n`,
    status: 0,
  },
  {
    name: 'the exit code is the program\'s',
    plan: { file: 'sh', args: ['sh', '-c', 'exit 7'] },
    stdout: '',
    status: 7,
  },
  {
    name: 'argv[0], the environment and the directory are the ones given',
    plan: {
      file: 'sh',
      args: ['given-zero', '-c', 'tr "\\0" " " < /proc/$$/cmdline; echo; echo "$MARK ${HOME-no-home}"; pwd -P', 'ignored'],
      options: { env: { PATH, MARK: 'marked é' }, cwd },
    },
    stdout: `given-zero -c tr "\\0" " " < /proc/$$/cmdline; echo; echo "$MARK \${HOME-no-home}"; pwd -P ignored \nmarked é no-home\n${fs.realpathSync(cwd)}\n`,
    status: 0,
  },
  {
    name: 'the search goes along env.PATH, past a candidate that may not be executed',
    plan: { file: 'tool', args: ['tool', 'one'], options: { env: { PATH } } },
    stdout: 'tool from allowed one\n',
    status: 0,
  },
  {
    name: 'a file of no known format runs under /bin/sh',
    plan: { file: 'plain', args: ['plain', 'first'], options: { env: { PATH } } },
    stdout: 'plain script first\n',
    status: 0,
  },
  {
    name: 'a missing program is rejected and the process keeps running, back in its directory',
    plan: { file: 'no-such-tool', args: ['no-such-tool'], options: { env: { PATH }, cwd } },
    rejected: rejected('ENOENT', 'no-such-tool'),
  },
  {
    name: 'a program found only without an execute bit is rejected with EACCES',
    plan: { file: 'only-denied', args: ['only-denied'], options: { env: { PATH } } },
    rejected: rejected('EACCES', 'only-denied'),
  },
  {
    name: 'a path to a non-executable file is rejected with EACCES',
    plan: { file: path.join(denied, 'tool'), args: ['tool'] },
    rejected: rejected('EACCES', path.join(denied, 'tool')),
  },
  {
    name: 'a directory that does not exist is rejected before anything starts',
    plan: { file: 'sh', args: ['sh', '-c', 'echo started'], options: { cwd: path.join(work, 'absent') } },
    rejected: rejected('ENOENT', 'sh', 'chdir', path.join(work, 'absent')),
  },
  {
    name: 'a directory that is a file is rejected before anything starts',
    plan: { file: 'sh', args: ['sh', '-c', 'echo started'], options: { cwd: path.join(allowed, 'tool') } },
    rejected: rejected('ENOTDIR', 'sh', 'chdir', path.join(allowed, 'tool')),
  },
  // A program killed by a signal leaves the launcher killed by it: SIGKILL
  // takes no handler; Node ignores SIGPIPE and SIGXFSZ, which an exec would
  // pass on as ignored, where a shell's program gets them at their defaults.
  ...['TERM', 'KILL', 'PIPE', 'XFSZ'].map((name) => ({
    name: `a program killed by SIG${name} leaves the launcher killed by it`,
    plan: { file: 'sh', args: ['sh', '-c', `kill -${name} $$`] },
    stdout: '',
    signal: `SIG${name}`,
  })),
  {
    name: 'the program sees its own pid as the launcher did, or a child\'s under spawn',
    plan: { file: 'sh', args: ['sh', '-c', 'echo $$'] },
    pid: true,
    status: 0,
  },
];

for (const strategy of STRATEGIES) {
  const { runtime, skip } = runtimeFor(strategy);
  test(`the ${strategy} strategy against the table of cases`, { skip }, () => {
    for (const row of CASES) {
      const trace = `${strategy}: ${row.name}`;
      const result = launch(runtime, strategy, row.plan);
      const { strategy: used, pid, rest } = launcherLines(result.stderr);
      assert.equal(used, strategy, `${trace}: strategy()`);
      if (row.rejected) {
        const [line, after] = rest.split('\n');
        assert.deepEqual(JSON.parse(line.replace(/^rejected /, '')), row.rejected, trace);
        assert.equal(after, 'still running', trace);
        assert.equal(result.status, 3, trace);
        continue;
      }
      assert.equal(rest, '', `${trace}: stderr`);
      if (row.pid) {
        assert.equal(Number(result.stdout) === pid, strategy !== 'spawn', `${trace}: ${result.stdout} against ${pid}`);
      } else {
        assert.equal(result.stdout, row.stdout, trace);
      }
      assert.equal(result.signal, row.signal ?? null, `${trace}: signal`);
      assert.equal(result.status, row.signal ? null : row.status, `${trace}: status`);
    }
  });
}

// A signal sent to the launcher's pid reaches the program, under spawn
// through the launcher, which does not die of it itself.
const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2', 'SIGWINCH'];
const TRAPS = SIGNALS.map((name) => `trap 'echo got-${name}; exit 5' ${name.slice(3)}`).join('; ');

function signalled(runtime, strategy, signal) {
  return new Promise((resolve, reject) => {
    const plan = { file: 'sh', args: ['sh', '-c', `${TRAPS}; echo ready; while :; do sleep 0.02; done`] };
    const child = spawn(runtime, [launcher, JSON.stringify(plan)], {
      cwd: paths.root,
      env: { ...process.env, EXEC_HANDOFF_STRATEGY: strategy },
      stdio: ['ignore', 'pipe', 'pipe'],
      // A group of its own, so that a launcher that lost the signal is
      // ended with its program, which would hold the pipes open.
      detached: true,
    });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), 30_000);
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout === 'ready\n') child.kill(signal);
    });
    child.on('error', reject);
    child.on('close', (status, killedBy) => {
      clearTimeout(timer);
      resolve({ stdout, stderr, status, signal: killedBy });
    });
  });
}

for (const strategy of STRATEGIES) {
  const { runtime, skip } = runtimeFor(strategy);
  test(`under the ${strategy} strategy a signal sent to the launcher reaches the program`, { skip }, async () => {
    for (const signal of SIGNALS) {
      const result = await signalled(runtime, strategy, signal);
      const trace = `${strategy}, ${signal}`;
      assert.equal(result.stdout, `ready\ngot-${signal}\n`, `${trace}: ${result.stderr}`);
      assert.equal(result.status, 5, trace);
    }
  });
}

// What the kernel alone refuses gets past the checks: the C library's
// search, the native strategy's and spawn's (libuv execs as it does), runs
// such a file under /bin/sh; so does the execve strategy where a failed
// process.execve throws (Node 26 and later), while Node 22 and 24 abort.
for (const strategy of STRATEGIES) {
  const { runtime, skip } = runtimeFor(strategy);
  test(`under the ${strategy} strategy a file the kernel cannot start runs under /bin/sh, or aborts where Node must`, { skip }, () => {
    const major = Number(/^v(\d+)/.exec(spawnSync(runtime, ['--version'], { encoding: 'utf8' }).stdout)[1]);
    const result = launch(runtime, strategy, { file: foreign, args: ['foreign', 'one'] });
    const { rest } = launcherLines(result.stderr);
    if (strategy === 'execve' && major < 26) {
      assert.equal(result.signal, 'SIGABRT', `Node ${major}: ${rest}`);
      assert.match(rest, /process\.execve failed with error code ENOEXEC/, `Node ${major}`);
      return;
    }
    assert.equal(result.stdout, 'run by sh\n', `${strategy} under Node ${major}: ${rest}`);
    assert.equal(result.status, 0, `${strategy} under Node ${major}`);
  });
}

// What a strategy cannot honour is refused before anything changes, with
// the platform's code; the spawn strategy passes kept descriptors at their
// own numbers.
test('options a strategy cannot honour are refused; spawn keeps descriptors as the native call does', () => {
  const handoffLauncher = path.join(__dirname, 'fixtures', 'handoff', 'launcher.js');
  const keep = (strategy, runtime) =>
    spawnSync(runtime, ['-e', `
      const fs = require('node:fs');
      const fd = fs.openSync(${JSON.stringify(path.join(allowed, 'tool'))}, 'r');
      require('exec-handoff/handoff')
        .handoff('sh', ['sh', '-c', 'read -r line < /dev/fd/' + fd + ' && echo "kept: $line"'], { keepFds: [fd] })
        .catch((error) => { fs.writeSync(2, 'rejected ' + error.code + ' ' + error.message + '\\n'); setImmediate(() => process.exit(3)); });
    `], { cwd: paths.root, env: { ...process.env, EXEC_HANDOFF_STRATEGY: strategy }, encoding: 'utf8', timeout: 60_000 });
  for (const strategy of ['native', 'spawn']) {
    const result = keep(strategy, process.execPath);
    assert.equal(result.stdout, 'kept: #!/bin/sh\n', `${strategy}: ${result.stderr}`);
    assert.equal(result.status, 0, strategy);
  }
  const { runtime, skip } = runtimeFor('execve');
  if (skip === undefined) {
    const result = keep('execve', runtime);
    assert.match(result.stderr, /^rejected ERR_FEATURE_UNAVAILABLE_ON_PLATFORM handoff\(\): options\.keepFds cannot be honoured under the execve strategy on linux/, 'execve');
    assert.equal(result.status, 3, 'execve');
  }
  const fromWorker = skip === undefined ? [['execve', runtime], ['spawn', process.execPath]] : [['spawn', process.execPath]];
  for (const [strategy, under] of fromWorker) {
    const plan = { thread: 'worker', file: 'sh', args: ['sh', '-c', 'echo started'] };
    const result = spawnSync(under, [handoffLauncher, JSON.stringify(plan)], {
      cwd: paths.root,
      env: { ...process.env, EXEC_HANDOFF_STRATEGY: strategy },
      encoding: 'utf8',
      timeout: 60_000,
    });
    assert.equal(result.stdout, '', `${strategy} from a worker`);
    assert.match(result.stderr, new RegExp(`^rejected ERR_FEATURE_UNAVAILABLE_ON_PLATFORM handoff\\(\\) runs on the main thread alone under the ${strategy} strategy`), `${strategy} from a worker`);
    assert.equal(result.status, 3, `${strategy} from a worker`);
  }
});

// A terminal the script made raw reaches the program cooked, and is raw
// again for the script when the start fails (on_terminal.py gives the
// launcher a terminal of its own).
for (const strategy of STRATEGIES) {
  const { runtime, skip } = runtimeFor(strategy);
  test(`under the ${strategy} strategy a raw terminal is handed over cooked, and is raw again after a failure`, { skip }, () => {
    const handoffFixtures = path.join(__dirname, 'fixtures', 'handoff');
    for (const [mode, canonical] of [['raw', true], ['raw-fails', false]]) {
      const result = spawnSync('python3', ['-B', path.join(handoffFixtures, 'on_terminal.py'), runtime, path.join(handoffFixtures, 'terminal.js'), mode], {
        cwd: paths.root,
        env: { ...process.env, EXEC_HANDOFF_STRATEGY: strategy, ON_TERMINAL_TYPE: '' },
        encoding: 'utf8',
        timeout: 60_000,
      });
      const shown = result.stdout;
      assert.equal(result.status, 0, `${mode}: ${shown}${result.stderr}`);
      const setting = /(?:^|\s)(-?)icanon(?:\s|$)/m.exec(shown);
      assert.notEqual(setting, null, `${mode}: stty output\n${shown}`);
      assert.equal(setting[1] === '', canonical, `${mode}: canonical mode\n${shown}`);
      assert.equal(shown.includes('rejected: ENOENT'), mode === 'raw-fails', `${mode}: rejection\n${shown}`);
    }
  });
}

// The spawn strategy listens to the signals it forwards from before the
// start; after a start that fails past the checks (an argument longer than
// the kernel takes: E2BIG from the exec in the child) the launcher is as it
// was: no listener left, and SIGUSR1 still starts Node's inspector rather
// than ending the process (a listener taken off leaves a signal at its
// default action).
test('after a failed start under spawn the launcher keeps its signals as they were', () => {
  const script = `
    const { handoff } = require('exec-handoff/handoff');
    handoff('/bin/true', ['true', 'a'.repeat(200000)]).catch((error) => {
      const left = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT', 'SIGUSR2', 'SIGWINCH'].filter((name) => process.listenerCount(name) > 0);
      process.kill(process.pid, 'SIGUSR1');
      setTimeout(() => {
        console.log(error.code, JSON.stringify(left), 'alive');
        process.exit(0);
      }, 300);
    });
  `;
  const result = spawnSync(process.execPath, ['--inspect-port=0', '-e', script], {
    cwd: paths.root,
    env: { ...process.env, EXEC_HANDOFF_STRATEGY: 'spawn' },
    encoding: 'utf8',
    timeout: 60_000,
  });
  assert.equal(result.stdout, 'E2BIG [] alive\n', result.stderr);
  assert.equal(result.status, 0);
  assert.match(result.stderr, /^Debugger listening on ws:/);
});
