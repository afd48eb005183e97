'use strict';

// The module in several JavaScript environments of one process: every
// environment gets its own working functions, and the walks of the module
// entry never interleave.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Worker } = require('node:worker_threads');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');
const descriptors = require.resolve('./support/descriptors.js');
const { closeOnExec } = require(descriptors);

// Loads the package in the environment it runs in and uses it on `fd`.
const USE_MODULE = `
  const { closeOnExec } = require(${JSON.stringify(descriptors)});
  const exports = require(${JSON.stringify(paths.packageEntry)});
  function useModule(fd) {
    const errorOf = (thunk) => {
      try { thunk(); return null; } catch (error) { return { code: error.code, message: error.message }; }
    };
    const before = closeOnExec(fd);
    const returned = String(exports.doNotCloseOnExit(fd));
    return {
      keys: Reflect.ownKeys(exports),
      names: Reflect.ownKeys(exports).map((key) => exports[key].name),
      before,
      returned,
      after: closeOnExec(fd),
      errors: [errorOf(() => exports.doNotCloseOnExit('3')), errorOf(() => exports.doNotCloseOnExit(-1))],
    };
  }
`;

const EXPECTED_USE = {
  keys: ['execvp', 'doNotCloseOnExit'],
  names: ['execvp', 'doNotCloseOnExit'],
  before: true,
  returned: 'undefined',
  after: false,
  errors: [
    { code: 'NumberExpected', message: 'Failed to convert napi value String into native type `int32_t`' },
    { code: 'GenericFailure', message: 'fcntl failed with code EBADF: Bad file number' },
  ],
};

function runWorker(fd) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(
      `${USE_MODULE}
       const { parentPort, workerData } = require('node:worker_threads');
       parentPort.postMessage(useModule(workerData.fd));`,
      { eval: true, workerData: { fd } },
    );
    let report;
    worker.once('message', (message) => { report = message; });
    worker.once('error', reject);
    worker.once('exit', (code) => (code === 0 ? resolve(report) : reject(new Error(`worker exit ${code}`))));
  });
}

test('the main thread and several workers each get working functions', async () => {
  const fds = Array.from({ length: 5 }, () => fs.openSync(__filename, 'r'));
  try {
    const useModule = new Function('require', `${USE_MODULE}; return useModule;`)(require);
    assert.deepEqual(useModule(fds[0]), EXPECTED_USE, 'main thread');

    // Started together, so they all load the module at once.
    const reports = await Promise.all(fds.slice(1, 4).map(runWorker));
    reports.forEach((report, index) => assert.deepEqual(report, EXPECTED_USE, `worker ${index + 1}`));

    // Environments that have ended take nothing with them: the main thread's
    // functions and a worker started afterwards still work.
    assert.deepEqual(useModule(fds[4]), EXPECTED_USE, 'main thread after the workers');
    const late = fs.openSync(__filename, 'r');
    fds.push(late);
    assert.deepEqual(await runWorker(late), EXPECTED_USE, 'a worker started after the others ended');
    // A descriptor belongs to the process: what a worker cleared, the main
    // thread sees cleared.
    for (const fd of fds) assert.equal(closeOnExec(fd), false, `descriptor ${fd}`);
  } finally {
    for (const fd of fds) fs.closeSync(fd);
  }
});

test('a worker that starts loading during another walk makes no Node-API call before it ends', () => {
  // Worker A's two function creations are delayed 1 s each; worker B
  // starts loading 50 ms after A does, and a busy or sanitized host still
  // starts a worker well inside the rest of that window. Only workers load the module, so the
  // timeline holds the two walks and nothing else. Node 20 also holds its own
  // addon-loading mutex across the module entry, so on that host this shows
  // what callers observe rather than which of the two locks gave it.
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const code = \`
      const { parentPort } = require('node:worker_threads');
      parentPort.postMessage({ loading: String(process.hrtime.bigint() / 1000n) });
      const { faultInjection } = require(\${JSON.stringify(paths.fault)});
      parentPort.postMessage({ thread: faultInjection('thread') });
      parentPort.once('message', () => parentPort.postMessage({ timeline: faultInjection('timeline') }));
    \`;
    function start() {
      const worker = new Worker(code, { eval: true });
      const seen = {};
      const next = (key) => new Promise((resolve) => {
        const take = (message) => {
          Object.assign(seen, message);
          if (key in seen) { worker.off('message', take); resolve(seen); }
        };
        worker.on('message', take);
      });
      worker.on('error', (error) => { console.error(error); process.exit(1); });
      return { worker, seen, next };
    }
    (async () => {
      const a = start();
      await a.next('loading');
      await new Promise((resolve) => setTimeout(resolve, 50));
      const b = start();
      await Promise.all([a.next('thread'), b.next('thread')]);
      b.worker.postMessage('timeline');
      await b.next('timeline');
      process.stdout.write(JSON.stringify({
        a: { loading: a.seen.loading, thread: a.seen.thread },
        b: { loading: b.seen.loading, thread: b.seen.thread },
        timeline: JSON.parse(b.seen.timeline),
      }));
      a.worker.terminate();
      b.worker.terminate();
    })();
  `, {
    env: {
      EXEC_HANDOFF_FAULTS: 'napi_create_function@1*2=delay:1000',
      EXEC_HANDOFF_FAULTS_RECORD: '1',
    },
  });
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  const { a, b, timeline } = JSON.parse(result.stdout);
  assert.notEqual(a.thread, b.thread);

  const callsOf = (thread) => timeline.filter((event) => event.thread === thread);
  const aCalls = callsOf(a.thread);
  const bCalls = callsOf(b.thread);
  assert.equal(aCalls.length + bCalls.length, timeline.length, 'no other thread called');
  for (const [trace, calls] of [['A', aCalls], ['B', bCalls]]) {
    assert.deepEqual(
      calls.filter((event) => event.fn === 'napi_create_function').length, 2,
      `${trace} created its own two functions`,
    );
  }
  // The walk under the module's lock is the creation of the functions; the
  // definitions on exports follow it outside the lock.
  const aEnd = Math.max(...aCalls.filter((event) => event.fn === 'napi_create_function').map((event) => event.end));
  const bStart = Math.min(...bCalls.map((event) => event.start));
  // Same clock on both sides: the timeline and process.hrtime both read
  // CLOCK_MONOTONIC.
  assert.ok(Number(b.loading) < aEnd, `B began loading (${b.loading}) before A's walk ended (${aEnd})`);
  assert.ok(bStart >= aEnd, `B's first call (${bStart}) after A's last call ended (${aEnd})`);
});

test('a worker terminated while the module runs its JavaScript ends', async () => {
  // The module runs a toJSON while it describes an argument that is not a
  // string; a terminate() that lands there must still end the worker, and
  // the error the module then builds must not swallow the termination.
  const busy = `
    const { execvp } = require(${JSON.stringify(paths.packageEntry)});
    const described = { toJSON() { let sum = 0; for (let i = 0; i < 1e5; i += 1) sum += i; return [sum]; } };
    require('node:worker_threads').parentPort.postMessage('running');
    for (;;) {
      try { execvp(described, []); } catch {}
    }
  `;
  for (let round = 0; round < 6; round += 1) {
    const worker = new Worker(busy, { eval: true });
    await new Promise((resolve) => worker.once('message', resolve));
    // Spread over a few milliseconds, so some land inside the toJSON.
    await new Promise((resolve) => setTimeout(resolve, 10 + 3 * round));
    const exited = new Promise((resolve) => worker.once('exit', () => resolve('exited')));
    // Not awaited: its promise settles only when the worker has ended.
    worker.terminate();
    let timer;
    const outcome = await Promise.race([
      exited,
      new Promise((resolve) => { timer = setTimeout(resolve, 5000, 'still running 5 s after terminate()'); }),
    ]);
    clearTimeout(timer);
    if (outcome !== 'exited') worker.unref();
    assert.equal(outcome, 'exited', `round ${round}`);
  }
});
