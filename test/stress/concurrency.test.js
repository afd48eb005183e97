'use strict';

// The module under many JavaScript environments at once: dozens of workers
// loading it together and using both functions, workers terminated in the
// middle of a call, and the library unloaded with the last worker that held
// it and loaded again. Each scenario runs in a child process of its own
// (killed if it hangs), so a crash or a deadlock fails it and the sanitizer
// run checks that process at exit.
//   node --test test/stress/concurrency.test.js
//   STRESS_SHORT=1 node --test test/stress/concurrency.test.js   fewer rounds

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('../js/support/child.js');

const short = Boolean(process.env.STRESS_SHORT);
const TIMEOUT = 240_000;

// Shared by every worker: load the library, check what it exports, and use
// both functions, including a failing call whose conversion runs JavaScript.
const WORKER_BODY = `
  const fs = require('node:fs');
  const { parentPort, workerData } = require('node:worker_threads');
  const api = require(workerData.library);
  const { closeOnExec } = require(${JSON.stringify(require.resolve('../js/support/descriptors.js'))});
  const codeOf = (thunk) => { try { thunk(); return 'no throw'; } catch (error) { return error.code + ': ' + error.message; } };
  function use() {
    const fd = fs.openSync('/dev/null', 'r');
    try {
      const before = closeOnExec(fd);
      const returned = api.doNotCloseOnExit(fd);
      return {
        keys: Object.keys(api),
        names: Object.values(api).map((f) => f.name),
        cleared: before && returned === undefined && !closeOnExec(fd),
        ebadf: codeOf(() => api.doNotCloseOnExit(-1)),
        enoent: codeOf(() => api.execvp('exec-handoff-no-such-program', ['x'])),
        nested: codeOf(() => api.execvp('x', [{ toString() { return 'y'; }, get [Symbol.toPrimitive]() { api.doNotCloseOnExit(fd); return undefined; } }])),
      };
    } finally {
      fs.closeSync(fd);
    }
  }
`;

const EXPECTED_USE = {
  keys: ['execvp', 'doNotCloseOnExit'],
  names: ['execvp', 'doNotCloseOnExit'],
  cleared: true,
  ebadf: 'GenericFailure: fcntl failed with code EBADF: Bad file number',
  enoent: 'GenericFailure: execvp failed with code ENOENT: No such file or directory',
  nested: 'StringExpected: Failed to convert JavaScript value `Object {}` into native type `std::string`',
};

const PRELUDE = `
  const { Worker } = require('node:worker_threads');
  const assert = require('node:assert/strict');
  const WORKER_BODY = ${JSON.stringify(WORKER_BODY)};
  const EXPECTED_USE = ${JSON.stringify(EXPECTED_USE)};
  function startWorker(extra) {
    return new Worker(WORKER_BODY + extra, { eval: true, workerData: { library: paths.shipped } });
  }
  function finished(worker) {
    return new Promise((resolve, reject) => {
      const messages = [];
      worker.on('message', (message) => messages.push(message));
      worker.once('error', reject);
      worker.once('exit', (code) => resolve({ code, messages }));
    });
  }
`;

function runScenario(body) {
  const result = runNode(`${PRELUDE}\n(async () => {\n${body}\n})().then(
    () => process.stdout.write('scenario done\\n'),
    (error) => { console.error(error); process.exit(1); });`, {
    timeout: TIMEOUT,
    env: { PATH: '/nonexistent-exec-handoff' },
  });
  assert.equal(result.signal, null, `killed by ${result.signal} (a crash, or a hang past ${TIMEOUT} ms)\n${result.stderr.slice(-4000)}`);
  assert.equal(result.status, 0, result.stderr.slice(-4000));
  assert.match(result.stdout, /scenario done/);
}

test('dozens of workers load the module at once and every one gets working functions', () => {
  runScenario(`
    const rounds = ${short ? 3 : 12};
    const workers = 32;
    for (let round = 0; round < rounds; round += 1) {
      const runs = Array.from({ length: workers }, () =>
        finished(startWorker('parentPort.postMessage(use()); parentPort.postMessage(use());')));
      const results = await Promise.all(runs);
      results.forEach(({ code, messages }, index) => {
        assert.equal(code, 0, 'round ' + round + ' worker ' + index);
        assert.deepEqual(messages, [EXPECTED_USE, EXPECTED_USE], 'round ' + round + ' worker ' + index);
      });
    }
  `);
});

test('workers terminated in the middle of calls leave the process and later workers sound', () => {
  runScenario(`
    const rounds = ${short ? 4 : 20};
    const workers = 24;
    // Each call spends its time inside the module: the element getters run
    // JavaScript (and call the module again) while execvp reads the list.
    const busy = \`
      const list = Array.from({ length: 64 }, (_, i) => i);
      for (let i = 0; i < list.length; i += 1) {
        Object.defineProperty(list, i, { get() { try { api.doNotCloseOnExit(-1); } catch {} return 'arg' + i; } });
      }
      parentPort.postMessage('running');
      for (;;) {
        try { api.execvp('exec-handoff-no-such-program', list); } catch {}
        try { api.execvp({ toJSON() { return list.map(String); } }, []); } catch {}
        try { api.doNotCloseOnExit(-1); } catch {}
      }
    \`;
    for (let round = 0; round < rounds; round += 1) {
      const ends = [];
      for (let index = 0; index < workers; index += 1) {
        const worker = startWorker(busy);
        const end = finished(worker);
        await new Promise((resolve) => worker.once('message', resolve));
        // Terminated at once, or after a few milliseconds of calls.
        setTimeout(() => worker.terminate(), (round * workers + index) % 7);
        ends.push(end);
      }
      const results = await Promise.all(ends);
      results.forEach(({ code }, index) => assert.equal(code, 1, 'round ' + round + ' worker ' + index + ' was not terminated'));
    }
    // Terminated while starting up, some of them inside the module entry
    // with the export table's lock held: later loads must not wait on it.
    for (let round = 0; round < rounds; round += 1) {
      const ends = Array.from({ length: workers }, (_, index) => {
        const worker = startWorker('parentPort.postMessage(use());');
        const end = finished(worker);
        setTimeout(() => worker.terminate(), index % 5 === 0 ? 0 : 5 + ((round + index) % 25));
        return end;
      });
      // A worker stopped before it ran anything may report 0; one that got
      // as far as using the module must have found it working.
      for (const { code, messages } of await Promise.all(ends)) {
        assert.ok(code === 0 || code === 1, 'exit code ' + code);
        for (const message of messages) assert.deepEqual(message, EXPECTED_USE);
      }
    }
    const after = await finished(startWorker('parentPort.postMessage(use());'));
    assert.deepEqual(after, { code: 0, messages: [EXPECTED_USE] });
  `);
});

test('the library is unloaded with the last worker that held it and loads again in working order', () => {
  runScenario(`
    const fs = require('node:fs');
    const path = require('node:path');
    const mapped = () => fs.readFileSync('/proc/self/maps', 'utf8').includes(path.basename(paths.shipped));
    const cycles = ${short ? 12 : 100};
    let unloaded = 0;
    for (let cycle = 0; cycle < cycles; cycle += 1) {
      const result = await finished(startWorker('parentPort.postMessage(use());'));
      assert.deepEqual(result, { code: 0, messages: [EXPECTED_USE] }, 'cycle ' + cycle);
      if (!mapped()) unloaded += 1;
    }
    // Without the unloads this scenario would not load the library afresh.
    assert.equal(unloaded, cycles, 'the host kept the library loaded');
    // Then the main thread too, and a worker alongside it.
    const api = require(paths.shipped);
    assert.deepEqual(Object.keys(api), ['execvp', 'doNotCloseOnExit']);
    const result = await finished(startWorker('parentPort.postMessage(use());'));
    assert.deepEqual(result, { code: 0, messages: [EXPECTED_USE] });
  `);
});
