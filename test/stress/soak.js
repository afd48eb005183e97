'use strict';

// Soak: every kind of failure the two functions have, plus successful
// doNotCloseOnExit calls, in rounds of one call of each kind, each outcome
// checked. The calls carry long texts, so that keeping one of them per call
// would show as megabytes. The resident set and the V8 heap (after full
// collections) are sampled ten times; from the sample after three tenths of
// the rounds to the end, neither may grow past a small bound, or the run
// fails. The leak test runs the same harness with fewer rounds. Under the
// sanitizer runtimes the resident set is sampled but not bounded.
//   node test/stress/soak.js              200 000 rounds (over 5 million calls)
//   node test/stress/soak.js --short      40 000 rounds (CI)
//   node test/stress/soak.js --rounds=N
//   --json                                the result as one JSON line on stdout
// EXEC_HANDOFF_TEST_BUILD selects the build tree, as for the test suite.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const v8 = require('node:v8');

if (typeof globalThis.gc !== 'function') {
  const again = spawnSync(process.execPath, ['--expose-gc', __filename, ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(again.status ?? 1);
}

const paths = require('../js/support/paths.js');
const { named, nameThrows } = require('../js/support/functions.js');
const { underSanitizers } = require('../js/support/sanitizers.js');
const api = require(paths.shipped);

const args = process.argv.slice(2);
const roundsFlag = args.find((arg) => arg.startsWith('--rounds='));
const rounds = roundsFlag ? Number(roundsFlag.slice('--rounds='.length)) : args.includes('--short') ? 40_000 : 200_000;
const json = args.includes('--json');
const SAMPLES = 10;
// The engine's own heap settles in steps during the first rounds (on
// Node 24 one jump of about 100 MiB, then flat), so growth is measured from
// this sample on.
const BASELINE = 3;
// After that, resident memory may move with the allocator's caches and the
// heap with V8's bookkeeping, but not with the number of calls: keeping one
// 256-byte text per call of a single kind would add some 12 MiB over the
// last five tenths of even 100 000 rounds.
// No bound (null) under the sanitizers, where LeakSanitizer checks this
// process at exit instead.
const RSS_BOUND = underSanitizers ? null : 8 * 2 ** 20;
const HEAP_BOUND = 2 ** 20;

if (!Number.isSafeInteger(rounds) || rounds < SAMPLES) {
  console.error(`soak: --rounds must be a whole number of at least ${SAMPLES}`);
  process.exit(2);
}

// The cost of a failing call is mostly the capture of a stack trace for the
// Error; none is needed here.
Error.stackTraceLimit = 0;
// One lookup of a missing program, not one per PATH entry.
process.env.PATH = '/nonexistent-exec-handoff';

const LONG = 'x'.repeat(256);
const LONG_LIST = Array.from({ length: 4 }, (_, i) => `${i}${LONG}`);
const MISSING = `/nonexistent-exec-handoff/${'a'.repeat(200)}`;

const fd = fs.openSync('/dev/null', 'r');
// Far above any descriptor this process opens: a closed low number could be
// reused by Node itself (a pipe for stdout, a worker's port) mid-run.
const unopened = 2 ** 30 - 1;
const boom = new Error(LONG);

const namedLong = named(LONG);
const nameThrowsString = nameThrows(LONG);
const nameThrowsError = nameThrows(boom);
const throwingElement = [...LONG_LIST];
Object.defineProperty(throwingElement, LONG_LIST.length, { get() { throw boom; }, enumerable: true });
const cycle = { payload: LONG };
cycle.self = cycle;

const conversion = (kind) => `Failed to convert napi value ${kind} into native type \`int32_t\``;
const text = (rendering) => `Failed to convert JavaScript value \`${rendering}\` into native type \`std::string\``;
const EBADF = 'fcntl failed with code EBADF: Bad file number';
const ENOENT = 'execvp failed with code ENOENT: No such file or directory';

// [label, call, expected]: expected is undefined (returns undefined), the
// very object that must be thrown, an error class whose instance without a
// `code` must be thrown (the engine's own error), or [code, message] of a
// plain Error.
const KINDS = [
  ['missing fd', () => api.doNotCloseOnExit(), ['NumberExpected', conversion('Undefined')]],
  ['string fd', () => api.doNotCloseOnExit(LONG), ['NumberExpected', conversion('String')]],
  ['BigInt fd', () => api.doNotCloseOnExit(3n), ['NumberExpected', conversion('Unknown')]],
  ['fraction fd', () => api.doNotCloseOnExit(3.5), ['InvalidArg', conversion('Number')]],
  ['negative fd', () => api.doNotCloseOnExit(-1), ['GenericFailure', EBADF]],
  ['unopened fd', () => api.doNotCloseOnExit(unopened), ['GenericFailure', EBADF]],
  ['open fd', () => api.doNotCloseOnExit(fd), undefined],
  ['number file', () => api.execvp(42.5, LONG_LIST), ['StringExpected', text('Number 42.5 ')]],
  ['object file', () => api.execvp({ payload: LONG }, LONG_LIST), ['StringExpected', text(`Object {"payload":"${LONG}"}`)]],
  ['function file', () => api.execvp(namedLong, LONG_LIST), ['StringExpected', text(`function ${LONG}(..) `)]],
  ['symbol file', () => api.execvp(Symbol(LONG), LONG_LIST), ['StringExpected', text('Symbol')]],
  ['toJSON gives undefined', () => api.execvp({ toJSON: () => undefined }, []), ['StringExpected', '']],
  ['cycle: the engine\'s TypeError', () => api.execvp(cycle, []), TypeError],
  ['held Error from toJSON', () => api.execvp({ toJSON() { throw boom; } }, []), boom],
  ['wrapped plain object from toJSON', () => api.execvp({ toJSON() { throw { payload: LONG }; } }, []), ['GenericFailure', '[object Object]']],
  ['wrapped string from toJSON', () => api.execvp({ toJSON() { throw LONG; } }, []), ['GenericFailure', LONG]],
  ['wrapped string from a name getter', () => api.execvp(nameThrowsString, []), ['GenericFailure', LONG]],
  ['held Error from a name getter', () => api.execvp(nameThrowsError, []), boom],
  ['list not an array', () => api.execvp(LONG, LONG), ['InvalidArg', 'Given napi value is not an array']],
  ['element not a string after long texts', () => api.execvp(MISSING, [...LONG_LIST, true]), ['StringExpected', text('Boolean true ')]],
  ['held Error from an element getter', () => api.execvp(MISSING, throwingElement), boom],
  ['zero byte in file', () => api.execvp(`${LONG}\0`, LONG_LIST), ['GenericFailure', 'Invalid string']],
  ['zero byte in last argument', () => api.execvp(MISSING, [...LONG_LIST, `${LONG}\0`]), ['GenericFailure', 'Invalid string']],
  ['missing program by path', () => api.execvp(MISSING, LONG_LIST), ['GenericFailure', ENOENT]],
  ['missing program on PATH', () => api.execvp('exec-handoff-no-such-program', LONG_LIST), ['GenericFailure', ENOENT]],
];

// Node 26's V8 takes some 27 ms to fail JSON.stringify of a cycle, with or
// without the module, so that kind runs every 2000th round only; the held
// exception path it shares runs in full with the throwing toJSON kinds.
const SPARSE = new Set(['cycle: the engine\'s TypeError']);
const SPARSE_EVERY = 2000;

function mismatch([label, call, expected]) {
  let outcome;
  try {
    outcome = { returned: call() };
  } catch (error) {
    outcome = { error };
  }
  const { error } = outcome;
  if (expected === undefined) {
    if ('returned' in outcome && outcome.returned === undefined) return null;
  } else if (expected instanceof Error) {
    if (error === expected) return null;
  } else if (typeof expected === 'function') {
    if (Object.getPrototypeOf(error) === expected.prototype && !Object.hasOwn(error, 'code')) return null;
  } else if (Object.getPrototypeOf(error) === Error.prototype && error.code === expected[0] && error.message === expected[1]) {
    return null;
  }
  const seen = 'error' in outcome
    ? `threw ${error?.constructor?.name} ${error?.code}: ${String(error?.message ?? error).slice(0, 300)}`
    : `returned ${outcome.returned}`;
  return `${label}: unexpected outcome (${seen})`;
}

function measure(calls) {
  globalThis.gc();
  globalThis.gc();
  return { calls, rss: process.memoryUsage.rss(), heap: v8.getHeapStatistics().used_heap_size };
}

// The highest of the first samples after the warm-up, each measure on its
// own. One sample alone is no baseline: where the allocator has just handed
// pages back (seen on Node 26, 25 MiB below its neighbours) the rest of the
// run would count as growth. A leak still shows, since it keeps growing
// after those samples.
function baseline(series) {
  const window = series.slice(BASELINE - 1, BASELINE + 2);
  return {
    rss: Math.max(...window.map((sample) => sample.rss)),
    heap: Math.max(...window.map((sample) => sample.heap)),
  };
}

const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(2)} MiB`;
const say = (line) => (json ? process.stderr : process.stdout).write(`soak: ${line}\n`);

function soak() {
  const perSample = Math.ceil(rounds / SAMPLES);
  const series = [];
  let calls = 0;
  let round = 0;
  say(`${rounds} rounds of ${KINDS.length} kinds, ${paths.shipped}`);
  for (let sample = 1; sample <= SAMPLES; sample += 1) {
    for (const end = Math.min(rounds, round + perSample); round < end; round += 1) {
      for (const kind of KINDS) {
        if (SPARSE.has(kind[0]) && round % SPARSE_EVERY !== 0) continue;
        const failed = mismatch(kind);
        if (failed !== null) return { failed, calls, series };
        calls += 1;
      }
    }
    const now = measure(calls);
    series.push(now);
    const base = baseline(series);
    say(`${String(calls).padStart(9)} calls  rss ${mib(now.rss)}  heap ${mib(now.heap)}` +
      (sample > BASELINE ? `  since the baseline: rss ${mib(now.rss - base.rss)}, heap ${mib(now.heap - base.heap)}` : '  (warm-up)'));
  }
  const base = baseline(series);
  const last = series.at(-1);
  return { failed: null, calls, series, rssGrowth: last.rss - base.rss, heapGrowth: last.heap - base.heap };
}

const started = process.hrtime.bigint();
const result = { ...soak(), rssBound: RSS_BOUND, heapBound: HEAP_BOUND };
fs.closeSync(fd);
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
if (result.failed === null) {
  const rssBound = RSS_BOUND === null ? 'not bounded under the sanitizers' : `bound ${mib(RSS_BOUND)}`;
  say(`${result.calls} calls in ${seconds.toFixed(1)} s; growth after the baseline: ` +
    `rss ${mib(result.rssGrowth)} (${rssBound}), heap ${mib(result.heapGrowth)} (bound ${mib(HEAP_BOUND)})`);
}
if (json) process.stdout.write(`${JSON.stringify(result)}\n`);
if (result.failed !== null) {
  say(result.failed);
  process.exit(1);
}
if ((RSS_BOUND !== null && result.rssGrowth > RSS_BOUND) || result.heapGrowth > HEAP_BOUND) {
  say('memory grew past the bound');
  process.exit(1);
}
say('no growth past the bound');
