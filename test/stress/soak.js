'use strict';

// Soak: millions of calls in one process, every kind of failure the two
// functions have plus successful doNotCloseOnExit calls, each outcome
// checked. Resident memory and the V8 heap (after a full collection) are
// reported at intervals; after the warm-up tenth of the run, growth must stay
// within a small bound, or the run fails.
//   node test/stress/soak.js            5 000 000 calls
//   node test/stress/soak.js --short    1 000 000 calls (CI)
//   SOAK_CALLS=N node test/stress/soak.js
// EXEC_HANDOFF_TEST_BUILD selects the build tree, as for the test suite.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const v8 = require('node:v8');

if (typeof globalThis.gc !== 'function') {
  const again = spawnSync(process.execPath, ['--expose-gc', __filename, ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(again.status ?? 1);
}

const paths = require('../js/support/paths.js');
const api = require(paths.shipped);

const short = process.argv.includes('--short');
const total = Number(process.env.SOAK_CALLS || (short ? 1_000_000 : 5_000_000));
const samples = 10;
// After warm-up: resident memory may move with the allocator's caches and
// the heap with V8's bookkeeping, but not with the number of calls.
const RSS_BOUND = 8 * 1024 * 1024;
const HEAP_BOUND = 1024 * 1024;

// One lookup of a missing program, not one per PATH entry.
process.env.PATH = '/nonexistent-exec-handoff';

const fd = fs.openSync('/dev/null', 'r');
// Far above any descriptor this process opens: a closed low number could be
// reused by Node itself (a pipe for stdout, a worker's port) mid-run.
const unopened = 2 ** 30 - 1;
const boom = new Error('boom');
const throwingName = function named() {};
Object.defineProperty(throwingName, 'name', { get() { throw boom; } });
const throwingElement = ['first'];
Object.defineProperty(throwingElement, 1, { get() { throw boom; }, enumerable: true });

const conversion = (kind) => `Failed to convert napi value ${kind} into native type \`int32_t\``;
const text = (rendering) => `Failed to convert JavaScript value \`${rendering}\` into native type \`std::string\``;

// [label, call, expected]: expected is undefined (returns undefined), the
// very object that must be thrown, or [code, message].
const KINDS = [
  ['missing fd', () => api.doNotCloseOnExit(), ['NumberExpected', conversion('Undefined')]],
  ['string fd', () => api.doNotCloseOnExit('3'), ['NumberExpected', conversion('String')]],
  ['BigInt fd', () => api.doNotCloseOnExit(3n), ['NumberExpected', conversion('Unknown')]],
  ['fraction fd', () => api.doNotCloseOnExit(3.5), ['InvalidArg', conversion('Number')]],
  ['negative fd', () => api.doNotCloseOnExit(-1), ['GenericFailure', 'fcntl failed with code EBADF: Bad file number']],
  ['unopened fd', () => api.doNotCloseOnExit(unopened), ['GenericFailure', 'fcntl failed with code EBADF: Bad file number']],
  ['open fd', () => api.doNotCloseOnExit(fd), undefined],
  ['number file', () => api.execvp(42, []), ['StringExpected', text('Number 42 ')]],
  ['object file', () => api.execvp({ a: [1, 'b'] }, []), ['StringExpected', text('Object {"a":[1,"b"]}')]],
  ['function file', () => api.execvp(function odd() {}, []), ['StringExpected', text('function odd(..) ')]],
  ['symbol file', () => api.execvp(Symbol('s'), []), ['StringExpected', text('Symbol')]],
  ['list not an array', () => api.execvp('x', 'list'), ['InvalidArg', 'Given napi value is not an array']],
  ['element not a string', () => api.execvp('x', ['a', true]), ['StringExpected', text('Boolean true ')]],
  ['zero byte in file', () => api.execvp('a\0b', []), ['GenericFailure', 'Invalid string']],
  ['zero byte in argument', () => api.execvp('x', ['ok', 'b\0']), ['GenericFailure', 'Invalid string']],
  ['missing program', () => api.execvp('exec-handoff-no-such-program', ['a', 'b']),
    ['GenericFailure', 'execvp failed with code ENOENT: No such file or directory']],
  ['held Error from toJSON', () => api.execvp({ toJSON() { throw boom; } }, []), boom],
  ['wrapped string from toJSON', () => api.execvp({ toJSON() { throw 'thrown'; } }, []), ['GenericFailure', 'thrown']],
  ['held Error from a name getter', () => api.execvp(throwingName, []), boom],
  ['held Error from an element getter', () => api.execvp('x', throwingElement), boom],
];

function check([label, call, expected]) {
  let outcome;
  try {
    outcome = { returned: call() };
  } catch (error) {
    outcome = { error };
  }
  if (expected === undefined) {
    if ('returned' in outcome && outcome.returned === undefined) return;
  } else if (expected instanceof Error) {
    if (outcome.error === expected) return;
  } else if (outcome.error instanceof Error && outcome.error.code === expected[0] && outcome.error.message === expected[1]) {
    return;
  }
  const seen = 'error' in outcome ? `${outcome.error?.code}: ${outcome.error?.message ?? outcome.error}` : `returned ${outcome.returned}`;
  console.error(`soak: ${label}: unexpected outcome (${seen})`);
  process.exit(1);
}

function measure() {
  globalThis.gc();
  globalThis.gc();
  return { rss: process.memoryUsage.rss(), heap: v8.getHeapStatistics().used_heap_size };
}

const mib = (bytes) => `${(bytes / 1024 / 1024).toFixed(2)} MiB`;
const perSample = Math.ceil(total / samples);
let calls = 0;
let warm;
const started = process.hrtime.bigint();
console.log(`soak: ${total} calls over ${KINDS.length} kinds, ${paths.shipped}`);
for (let sample = 1; sample <= samples; sample += 1) {
  for (let i = 0; i < perSample; i += 1) check(KINDS[(calls + i) % KINDS.length]);
  calls += perSample;
  const now = measure();
  if (sample === 1) warm = now;
  console.log(`soak: ${String(calls).padStart(9)} calls  rss ${mib(now.rss)}  heap ${mib(now.heap)}` +
    (sample > 1 ? `  since warm-up: rss ${mib(now.rss - warm.rss)}, heap ${mib(now.heap - warm.heap)}` : '  (warm-up)'));
}
const last = measure();
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
const rssGrowth = last.rss - warm.rss;
const heapGrowth = last.heap - warm.heap;
console.log(`soak: ${calls} calls in ${seconds.toFixed(1)} s; growth after warm-up: rss ${mib(rssGrowth)} (bound ${mib(RSS_BOUND)}), heap ${mib(heapGrowth)} (bound ${mib(HEAP_BOUND)})`);
fs.closeSync(fd);
if (rssGrowth > RSS_BOUND || heapGrowth > HEAP_BOUND) {
  console.error('soak: memory grew past the bound');
  process.exit(1);
}
console.log('soak: no growth past the bound');
