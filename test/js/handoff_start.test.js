'use strict';

// handoff() from the program's side: what it finds when it starts, under a
// pipeline, with the environment and directory it was given, from the main
// thread and from a worker.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');

const launcher = path.join(__dirname, 'fixtures', 'handoff', 'launcher.js');
const THREADS = ['main', 'worker'];

function launch(plan, { shell } = {}) {
  const command = shell
    ? ['bash', ['-c', `set -o pipefail; "$@" ${shell}`, 'bash', process.execPath, launcher, JSON.stringify(plan)]]
    : [process.execPath, [launcher, JSON.stringify(plan)]];
  const result = spawnSync(command[0], command[1], {
    cwd: paths.root,
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
    timeout: 120_000,
  });
  if (result.error) throw result.error;
  return result;
}

// A directory with a program that only an explicit PATH or path finds.
function programDirectory(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-start-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.writeFileSync(path.join(dir, 'bin', 'only-here'), '#!/bin/sh\necho "found $0"\n', { mode: 0o755 });
  // No #! line: the kernel refuses it and the lookup runs it with /bin/sh.
  fs.writeFileSync(path.join(dir, 'count-arguments'), 'echo "$#"\n', { mode: 0o755 });
  return dir;
}

test('a launcher in a pipeline dies of SIGPIPE as the program would under sh -c exec', () => {
  const reference = spawnSync('bash', ['-c', 'set -o pipefail; sh -c "exec yes" | head -1'], { encoding: 'utf8' });
  assert.deepEqual([reference.status, reference.stdout, reference.stderr], [141, 'y\n', '']);
  for (const thread of THREADS) {
    const result = launch({ file: 'yes', args: ['yes'], thread }, { shell: '| head -1' });
    assert.equal(result.stderr, '', thread);
    assert.equal(result.stdout, 'y\n', thread);
    assert.equal(result.status, 141, thread);
  }
});

test('env and cwd reach the program the same from a worker as from the main thread', (t) => {
  const dir = programDirectory(t);
  const bin = path.join(dir, 'bin');
  const rows = [
    {
      trace: "by default the calling thread's process.env, with its own changes",
      plan: { file: 'sh', args: ['sh', '-c', 'printf %s "$SET_HERE"'], setEnv: { SET_HERE: 'on this thread' } },
      stdout: 'on this thread',
    },
    {
      // A worker's process.env is a copy that enumerates in an order of its
      // own (a hash table's, which moves with what else the environment
      // holds): the names the process holds come in the process's order,
      // new ones after. On the main thread the new ones come in the order
      // they were set; in a worker, in the order its copy enumerates them.
      trace: "by default the environment in the process's order, names set on this thread after",
      plan: { file: 'env', args: ['env'], setEnv: { ZZ_SET_FIRST: '1', AA_SET_SECOND: '2' } },
      stdout: [...Object.entries(process.env), ['ZZ_SET_FIRST', '1'], ['AA_SET_SECOND', '2']]
        .map(([name, value]) => `${name}=${value}\n`)
        .join(''),
      unorderedInWorker: 2,
    },
    {
      trace: '{ ...process.env, FOO: undefined } leaves FOO out',
      plan: {
        file: 'sh',
        args: ['sh', '-c', 'printf %s "${EXEC_HANDOFF_UNSET-unset}"'],
        setEnv: { EXEC_HANDOFF_UNSET: 'set' },
        spreadUndefined: ['EXEC_HANDOFF_UNSET'],
      },
      stdout: 'unset',
    },
    {
      trace: 'a given env is the whole environment, in its order',
      plan: { file: 'env', args: ['env'], options: { env: { PATH: '/usr/bin:/bin', ONE: '1', EMPTY: '' } } },
      stdout: 'PATH=/usr/bin:/bin\nONE=1\nEMPTY=\n',
    },
    {
      trace: "the lookup follows env.PATH",
      plan: { file: 'only-here', args: ['only-here'], options: { env: { PATH: `/nonexistent:${bin}` } } },
      stdout: `found ${bin}/only-here\n`,
    },
    {
      trace: "the lookup ignores the process's PATH when env has its own",
      plan: { file: 'only-here', args: ['only-here'], setEnv: { PATH: bin }, options: { env: { PATH: '/nonexistent' } } },
      stderr: "rejected ENOENT ENOENT: no such file or directory, execve 'only-here'\n",
      status: 3,
    },
    {
      trace: 'cwd is where the program starts',
      plan: { file: 'pwd', args: ['pwd'], options: { cwd: dir } },
      stdout: `${dir}\n`,
    },
    {
      trace: 'a relative file is found from cwd',
      plan: { file: './bin/only-here', args: ['x'], options: { cwd: dir, env: { PATH: '/nonexistent' } } },
      stdout: 'found ./bin/only-here\n',
    },
    {
      trace: 'a relative PATH entry is found from cwd',
      plan: { file: 'only-here', args: ['x'], options: { cwd: dir, env: { PATH: 'bin' } } },
      stdout: 'found bin/only-here\n',
    },
  ];
  // The last `count` lines of an output, whose order is not the test's to know, sorted.
  const settled = (text, count) => {
    const lines = text.split('\n');
    const tail = lines.length - 1 - count;
    return [...lines.slice(0, tail), ...lines.slice(tail, -1).sort(), ''].join('\n');
  };
  for (const { trace, plan, stdout = '', stderr = '', status = 0, unorderedInWorker = 0 } of rows) {
    for (const thread of THREADS) {
      const result = launch({ ...plan, thread });
      const count = thread === 'worker' ? unorderedInWorker : 0;
      assert.equal(result.stderr, stderr, `${trace}, ${thread}`);
      assert.equal(settled(result.stdout, count), settled(stdout, count), `${trace}, ${thread}`);
      assert.equal(result.status, status, `${trace}, ${thread}`);
    }
  }
});

test('a worker hands over while the main thread rewrites process.env: each start gets exactly its env', () => {
  const given = { PATH: '/usr/bin:/bin', FIRST: '1', SECOND: 'two' };
  const rows = [
    { trace: 'a given env', plan: { options: { env: given } }, expected: () => Object.entries(given).map(([k, v]) => `${k}=${v}\n`).join('') },
    // The worker's own copy, as it showed it just before the call.
    { trace: "the worker's process.env", plan: { showEnv: true }, expected: (result) => result.stderr },
  ];
  const ROUNDS = 8;
  for (const { trace, plan, expected } of rows) {
    for (let round = 0; round < ROUNDS; round += 1) {
      const result = launch({ file: 'env', args: ['env'], thread: 'worker', rewriteEnv: true, ...plan });
      const block = expected(result);
      assert.doesNotMatch(result.stderr, /rejected/, `${trace}, round ${round}`);
      assert.equal(result.status, 0, `${trace}, round ${round}: ${result.stderr}`);
      // The worker's own copy comes in the process's order.
      const lines = (text) => text.split('\n').sort();
      assert.deepEqual(lines(result.stdout), lines(block), `${trace}, round ${round}: the program's environment is the one given`);
    }
  }
});

test('a worker with a 1 MiB stack hands 150,000 arguments to a script without #!', (t) => {
  const dir = programDirectory(t);
  const result = launch({
    file: path.join(dir, 'count-arguments'),
    args: ['count-arguments'],
    arguments: 150_000,
    thread: 'worker',
    stackSizeMb: 1,
  });
  assert.equal(result.stderr, '');
  assert.equal(result.stdout, '150000\n');
  assert.equal(result.status, 0);
});

test('stdout breaking during the flush does not stop the program from starting', () => {
  // The reader takes a few bytes and goes; Node then holds megabytes that
  // can no longer be written, and the script has no 'error' listener. Only
  // from the main thread: a worker's output is written by the main thread's
  // stream, whose failure is the main thread's to handle.
  const ROUNDS = 5;
  for (let round = 0; round < ROUNDS; round += 1) {
    const result = launch(
      { file: 'sh', args: ['sh', '-c', 'echo started >&2'], flood: 4 * 1024 * 1024 },
      { shell: '| head -c 1 >/dev/null' },
    );
    assert.equal(result.stderr, 'started\n', `round ${round}`);
    assert.equal(result.status, 0, `round ${round}`);
  }
});
