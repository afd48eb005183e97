'use strict';

// handoff() called in a worker thread: with the module loaded on the main
// thread, the main thread does the hand-over, so that what both threads
// wrote reaches the reader and the program inherits the main thread's
// per-thread settings; without it, or with the main thread's loop blocked,
// the worker hands over itself after a bounded wait. Each launch is a child
// process running fixtures/handoff/from_worker.js.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');

const launcher = path.join(__dirname, 'fixtures', 'handoff', 'from_worker.js');
const MiB = 1024 * 1024;
const MARKER = 'PROGRAM STARTED\n';
const program = { file: 'sh', args: ['sh', '-c', `printf '${MARKER.replace('\n', '\\n')}'`] };
// The fixture blocks the main thread's loop for this long at most: a launch
// that takes as long has waited for the loop instead of handing over.
const BLOCKED_FOR_MS = 20_000;

function run(command, args, { env } = {}) {
  const started = Date.now();
  const result = spawnSync(command, args, {
    cwd: paths.root,
    encoding: 'latin1',
    maxBuffer: 64 * MiB,
    timeout: 60_000,
    env: env ?? process.env,
  });
  if (result.error) throw result.error;
  return { ...result, elapsed: Date.now() - started };
}

// The launcher's stdout is a pipe to a reader that starts `reader` says
// when: 'late' 0.3 s after the launch, 'after start' only once the program
// has started (so that nothing is read before the exec).
function launch(plan, { reader = 'late', wrap = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-from-worker-'));
  try {
    const flag = path.join(dir, 'started');
    const wait = reader === 'late' ? 'sleep 0.3' : `until [ -e '${flag}' ]; do sleep 0.02; done`;
    const full = reader === 'after start'
      ? { ...plan, args: ['sh', '-c', `touch '${flag}'; ${plan.args[2]}`] }
      : plan;
    const script = `set -o pipefail; "$@" | { ${wait}; exec cat; }`;
    return run('bash', ['-c', script, 'bash', ...wrap, process.execPath, launcher, JSON.stringify(full)]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// What came before the program's marker, as runs of one letter: 'm' from
// the main thread, 'w' from the worker.
function runsBefore(output, trace) {
  const at = output.indexOf(MARKER);
  assert.notEqual(at, -1, `${trace}: the program started; output tail ${JSON.stringify(output.slice(-200))}`);
  const runs = [];
  for (const [run] of output.slice(0, at).matchAll(/(.)\1*/gs)) runs.push([run[0], run.length]);
  return { runs, rest: output.slice(at) };
}

test('from a worker, what both threads wrote reaches a reader that starts late, whole and in order', () => {
  const rows = [
    { trace: "the worker's 1 MiB in one write", plan: { workerWrites: MiB }, expected: [['w', MiB]] },
    { trace: "the worker's 1 MiB in 4 KiB writes", plan: { workerWrites: MiB, chunk: 4096 }, expected: [['w', MiB]] },
    {
      trace: "the main thread's 1 MiB, then the worker's",
      plan: { mainWrites: MiB, workerWrites: MiB },
      expected: [['m', MiB], ['w', MiB]],
    },
  ];
  for (const { trace, plan, expected } of rows) {
    const result = launch({ ...program, ...plan });
    assert.equal(result.stderr, '', trace);
    assert.equal(result.status, 0, trace);
    const { runs, rest } = runsBefore(result.stdout, trace);
    assert.deepEqual(runs, expected, trace);
    assert.equal(rest, MARKER, trace);
  }
});

test('without the module on the main thread, the worker hands over itself and what the main thread held is lost', () => {
  // The reader starts only once the program has: what the main thread had
  // not written to the pipe by then is gone.
  const result = launch({ ...program, mainLoads: false, workerWrites: MiB }, { reader: 'after start' });
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  const { runs, rest } = runsBefore(result.stdout, 'not loaded');
  assert.equal(runs.length, 1, `one run of the worker's bytes: ${JSON.stringify(runs)}`);
  assert.equal(runs[0][0], 'w');
  assert.ok(runs[0][1] < MiB, `${runs[0][1]} of ${MiB} bytes arrived`);
  assert.equal(rest, MARKER);
});

test("the main thread's per-thread settings reach the program when a worker hands over", (t) => {
  // Fields of /proc/PID/stat after the command's name: nice is the 19th,
  // rt_priority the 40th, policy the 41st.
  const statFields = (line) => line.slice(line.lastIndexOf(')') + 2).split(' ');
  const own = statFields(fs.readFileSync('/proc/self/stat', 'utf8'));
  const start = { nice: Number(own[16]), policy: Number(own[38]), priority: Number(own[37]) };
  const SCHED_BATCH = 3;
  const SCHED_RR = 2;
  const realTime = spawnSync('chrt', ['--rr', '1', 'true']).status === 0;
  if (!realTime) t.diagnostic('chrt --rr 1 is not permitted here: the real-time row is left out');
  const nice = Math.min(start.nice + 7, 19);
  const rows = [
    // The main thread's nice value and policy change after the worker has
    // started, so that the worker's stay as they were.
    { trace: 'nice value and SCHED_BATCH', plan: { nice, policy: ['batch', 0] }, expected: { nice, policy: SCHED_BATCH, priority: 0 } },
    ...(realTime ? [{ trace: 'SCHED_RR priority 1', plan: { policy: ['rr', 1] }, expected: { nice: start.nice, policy: SCHED_RR, priority: 1 } }] : []),
    // Against them: without the module on the main thread the program gets
    // the worker's settings.
    { trace: 'main thread without the module', plan: { mainLoads: false, nice, policy: ['batch', 0] }, expected: start, deathSignal: 0 },
  ];
  for (const { trace, plan, expected, deathSignal = os.constants.signals.SIGTERM } of rows) {
    // The shell reports its own stat line, then becomes exec_probe, which
    // reports the parent-death signal (an exec keeps it).
    const report = { file: 'sh', args: ['sh', '-c', 'cat /proc/$$/stat; exec "$0"', paths.execProbe] };
    const result = launch({ ...report, ...plan }, { wrap: ['setpriv', '--pdeathsig', 'TERM'] });
    assert.equal(result.stderr, '', trace);
    assert.equal(result.status, 0, trace);
    const [stat, probe] = result.stdout.split('\n');
    const fields = statFields(stat);
    assert.deepEqual(
      { nice: Number(fields[16]), policy: Number(fields[38]), priority: Number(fields[37]) },
      expected,
      trace,
    );
    assert.equal(JSON.parse(probe).parentDeathSignal, deathSignal, trace);
  }
});

test('a failure started from a worker rejects there with the same error as on the main thread, and the process goes on', () => {
  const rows = [
    { trace: 'no such program', call: { file: 'exec-handoff-no-such-program', args: ['x'] } },
    { trace: 'a missing directory', call: { file: 'sh', args: ['sh'], options: { cwd: '/exec-handoff-no-such-directory' } } },
    { trace: 'a kept descriptor not open', call: { file: 'sh', args: ['sh'], options: { keepFds: [999_999] } } },
  ];
  for (const { trace, call } of rows) {
    const lines = {};
    for (const thread of ['main', 'worker']) {
      // Twice: a failed request leaves the relay as it was.
      const result = run(process.execPath, [launcher, JSON.stringify({ ...call, thread, tries: 2 })]);
      assert.equal(result.stderr, '', `${trace}, ${thread}`);
      assert.equal(result.status, 0, `${trace}, ${thread}`);
      lines[thread] = result.stdout.split('\n');
    }
    const [first, second, end, last] = lines.worker;
    assert.match(first, /^rejected \{/, trace);
    assert.equal(second, first, `${trace}: the second try`);
    assert.deepEqual([end, last], ['main goes on', ''], trace);
    const described = JSON.parse(first.slice('rejected '.length));
    assert.equal(described.class, 'Error', trace);
    for (const field of ['code', 'errno', 'syscall', 'path', 'cause']) {
      assert.ok(field in described.properties, `${trace}: ${field}`);
    }
    // Each own property with its attributes and value, the cause alike,
    // and the stack's first line.
    assert.deepEqual(described, JSON.parse(lines.main[0].slice('rejected '.length)), trace);
  }
});

test("with the main thread's loop blocked, the worker hands over itself after a bounded wait", () => {
  const rows = [
    { trace: 'a busy loop from the start', plan: { block: 'busy' } },
    { trace: 'Atomics.wait from the start', plan: { block: 'wait' } },
    // The main thread takes the request, then blocks while the worker's
    // bytes wait for the reader.
    { trace: 'a busy loop once the request is taken', plan: { block: 'busy', blockAfterMs: 200 } },
  ];
  for (const { trace, plan } of rows) {
    const result = launch({ ...program, ...plan, workerWrites: MiB });
    assert.equal(result.stderr, '', trace);
    assert.equal(result.status, 0, trace);
    assert.ok(result.elapsed < BLOCKED_FOR_MS, `${trace}: handed over in ${result.elapsed} ms, not after the block`);
    // What the main thread had not written when the worker gave up is
    // lost; what arrived is in order.
    const { runs, rest } = runsBefore(result.stdout, trace);
    assert.ok(runs.every(([letter]) => letter === 'w') && runs.length <= 1, `${trace}: ${JSON.stringify(runs)}`);
    assert.equal(rest, MARKER, trace);
  }
});

test('loading the module on the main thread loads no worker code and leaves nothing open', () => {
  const script = (load) => `
    ${load ? "require('exec-handoff/handoff');" : ''}
    const loaded = process.moduleLoadList.filter((name) => /worker_threads|internal\\/worker(\\/io)?$/.test(name));
    const { Worker } = require('node:worker_threads');
    new Worker('1', { eval: true }).on('exit', () => {
      setImmediate(() => process.stdout.write(JSON.stringify({ loaded, resources: process.getActiveResourcesInfo() })));
    });
  `;
  const [without, loaded] = [false, true].map((load) => {
    const result = run(process.execPath, ['-e', script(load)]);
    assert.equal(result.stderr, '', `loaded: ${load}`);
    // The process ends by itself once its worker has: the main thread's
    // channel, opened for that worker, holds nothing open.
    assert.equal(result.status, 0, `loaded: ${load}`);
    return JSON.parse(result.stdout);
  });
  assert.deepEqual(loaded.loaded, []);
  assert.deepEqual(loaded.resources, without.resources);
});

// The package's relay and error modules that the main thread has loaded,
// by their path in the package, at each point the script marks: the error
// helpers come with the entry (a failed call loads nothing), the relay and
// the records it passes when the first worker starts.
test('the main thread loads the relay once it starts a worker, and nothing for a failed call', () => {
  const script = `
    const { handoff } = require('exec-handoff/handoff');
    const path = require('node:path');
    const root = path.dirname(require.resolve('exec-handoff/handoff'));
    const ours = () => Object.keys(require.cache)
      .filter((file) => file.startsWith(root + path.sep) && /^lib[/](relay|errors)[/]/.test(path.relative(root, file)))
      .map((file) => path.relative(root, file))
      .sort();
    const seen = { loaded: ours() };
    const { Worker } = require('node:worker_threads');
    new Worker('1', { eval: true }).on('exit', () => {
      seen.workerStarted = ours();
      handoff(42, []).catch((error) => {
        seen.failed = ours();
        process.stdout.write(JSON.stringify({ ...seen, code: error.code }));
      });
    });
  `;
  const result = run(process.execPath, ['-e', script]);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  const errors = ['lib/errors/node_errors.js', 'lib/errors/start_error.js'];
  const relay = ['lib/errors/error_record.js', ...errors, 'lib/relay/handover.js', 'lib/relay/main.js', 'lib/relay/protocol.js', 'lib/relay/relay.js'];
  assert.deepEqual(JSON.parse(result.stdout), {
    loaded: errors,
    workerStarted: relay,
    failed: relay,
    code: 'ERR_INVALID_ARG_TYPE',
  });
});

test("a worker's hand-over through the main thread builds no message event on either thread", () => {
  // From Node 22 on, the first message event a thread receives loads undici
  // for its MessageEvent; a failed start comes back to the worker, so both
  // threads can say afterwards whether it was loaded. The request, the go
  // and the outcome all passed between them by then.
  const loaded = "process.moduleLoadList.some((name) => /undici/.test(name))";
  const script = `
    require('exec-handoff/handoff');
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(\`
      const { handoff } = require('exec-handoff/handoff');
      handoff('exec-handoff-no-such-program', ['x']).catch((error) => {
        require('node:fs').writeSync(1, JSON.stringify({ code: error.code, worker: ${loaded} }) + '\\\\n');
      });
    \`, { eval: true });
    worker.on('exit', () => process.stdout.write(JSON.stringify({ main: ${loaded} })));
  `;
  const result = run(process.execPath, ['-e', script]);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  const [fromWorker, fromMain] = result.stdout.split('\n').map((line) => JSON.parse(line));
  assert.deepEqual({ ...fromWorker, ...fromMain }, { code: 'ENOENT', worker: false, main: false });
});
