'use strict';

// Loading and unloading the library again and again keeps the resident set
// flat. The host unloads an addon when the last environment that loaded it
// ends, here a worker that was its only user, and maps it afresh at the next
// load; whatever a load allocates and its unload does not free adds up.
// Several copies of the library under different paths are separate
// libraries to the loader, so their cycles can run side by side.
//   node --test test/stress/reload_memory.test.js
//   STRESS_SHORT=1 node --test test/stress/reload_memory.test.js   fewer rounds

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('../js/support/child.js');
const { underSanitizers: sanitized } = require('../js/support/sanitizers.js');

const short = Boolean(process.env.STRESS_SHORT);
// Under the sanitizers the cycles are run and the unloads checked, but not
// the growth.
const COPIES = 8;
const ROUNDS = short ? 60 : 250;
// What one load left behind before the runtime's emergency exception pool
// was freed at unload: 72,704 bytes. The bound is half of what that would add
// over the measured cycles, beyond what the same workers add without the
// library.
const POOL_BYTES = 72_704;

// The resident set over ROUNDS rounds of COPIES workers at once, each of
// which loads its own copy of the library (or, with `load` false, nothing)
// and ends; and how many copies were still mapped after a round at most.
function cycles(load) {
  const result = runNode(`
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const { Worker } = require('node:worker_threads');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-reload-'));
    const copies = Array.from({ length: ${COPIES} }, (_, i) => {
      const file = path.join(dir, 'copy' + i + '.node');
      fs.copyFileSync(paths.shipped, file);
      return file;
    });
    const rss = () => Number(/VmRSS:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const mapped = () => {
      const maps = fs.readFileSync('/proc/self/maps', 'utf8');
      return copies.filter((file) => maps.includes(file)).length;
    };
    // Each worker loads its copy, checks that it works, and ends.
    const body = (file) => ${load}
      ? 'const api = require(' + JSON.stringify(file) + ');' +
        'try { api.doNotCloseOnExit(-1); } catch (error) { if (error.code !== "GenericFailure") throw error; }'
      : 'void 0;';
    const cycle = (file) => new Promise((resolve, reject) => {
      const worker = new Worker(body(file), { eval: true });
      worker.once('error', reject);
      worker.once('exit', (code) => (code === 0 ? resolve() : reject(new Error('worker exit ' + code))));
    });
    (async () => {
      const samples = [];
      let stillMapped = 0;
      try {
        for (let round = 0; round < ${ROUNDS}; ++round) {
          await Promise.all(copies.map(cycle));
          stillMapped = Math.max(stillMapped, mapped());
          samples.push(rss());
        }
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
      process.stdout.write(JSON.stringify({ samples, stillMapped }));
    })();
  `, { timeout: 600_000 });
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  const { samples, stillMapped } = JSON.parse(result.stdout);
  assert.equal(samples.length, ROUNDS);
  // The engine and the allocator settle over the first rounds; growth is
  // taken from there, each end the median of a few samples.
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const from = Math.floor(ROUNDS / 5);
  return {
    start: median(samples.slice(from, from + 5)),
    end: median(samples.slice(-5)),
    cycles: (ROUNDS - from - 3) * COPIES,
    stillMapped,
  };
}

test(`${COPIES * ROUNDS} load and unload cycles in workers keep the resident set flat`, () => {
  const loaded = cycles(true);
  // Without unloads the test would show nothing.
  assert.equal(loaded.stillMapped, 0, 'every copy was unloaded after its worker ended');
  // What the same workers cost when they load nothing: a worker's start and
  // end alone move the resident set by several MiB over such a run, and by
  // more on some majors (Node 24) than on others.
  const control = cycles(false);
  const bound = (POOL_BYTES * loaded.cycles) / 2;
  const mib = (bytes) => (bytes / 2 ** 20).toFixed(1);
  const grown = loaded.end - loaded.start;
  const grownWithout = control.end - control.start;
  console.log(
    `resident set ${mib(loaded.start)} -> ${mib(loaded.end)} MiB over ${loaded.cycles} cycles, ` +
      `${mib(grownWithout)} MiB of growth without the library, bound ${mib(bound)} MiB over that`,
  );
  if (sanitized) return;
  assert.ok(
    grown - grownWithout < bound,
    `grew by ${mib(grown)} MiB over ${loaded.cycles} cycles, ${mib(grownWithout)} MiB without the library ` +
      `(bound ${mib(bound)} MiB over that)`,
  );
});
