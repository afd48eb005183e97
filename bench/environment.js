'use strict';

// What the environment block costs a handoff(): ms per call in a process
// whose environment holds 0, 30, 300 or 3,000 variables, with the default
// `env` (the process's own) and with an explicit one (a plain copy of
// process.env made before the timing, as a launcher that adds a variable
// passes it), beside the raw `execvp`, which hands the C library's environ
// over as it is. What the environment adds is the time per call at N
// variables less the time at none, in the same run.
//
// As in the argument benchmarks, every timed call is on a missing path, so
// the exec fails at the open after the block is built. Each count of
// variables needs a process of its own: the children of the counts are run
// in turn, pass after pass, and each figure is the median over the passes
// of the child's medians. Before the timing, each variant really hands a
// process with each count over to start_stamp, which counts the entries it
// received: that shows the block the variant builds is the whole
// environment.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { paths, median, measureInChild, childRequest, replyWhenDone, formatNumber, printTable } =
  require('./support/common.js');
const { goal } = require('./support/goals.js');

const COUNTS = [0, 30, 300, 3_000];

// Names and values of the lengths a CI runner's environment has.
function environmentOf(count) {
  const env = {};
  for (let i = 0; i < count; ++i) env[`BENCH_VARIABLE_${String(i).padStart(4, '0')}`] = `value-${i}-/usr/local/lib/bench`;
  return env;
}

const VARIANTS = [
  { key: 'execvp', label: 'raw `execvp`' },
  { key: 'defaultEnv', label: '`handoff()`, default `env`' },
  { key: 'explicitEnv', label: '`handoff()`, `env: { ...process.env }`' },
];

// --- in the child: ms per call, interleaved ---

async function measure({ rounds }) {
  const { execvp } = require(paths.module);
  const { handoff } = require(paths.handoffModule);
  const program = paths.missingProgram;
  const copy = { ...process.env };
  const failed = async (what, call) => {
    try {
      await call();
    } catch (error) {
      if (error.code === 'ENOENT' || error.message.endsWith('ENOENT: No such file or directory')) return;
      throw new Error(`${what} did not fail at the exec: ${error.stack}`);
    }
    throw new Error(`${what} did not fail`);
  };
  const calls = {
    execvp: () => failed('execvp', () => execvp(program, [program])),
    defaultEnv: () => failed('handoff()', () => handoff(program, [program])),
    explicitEnv: () => failed('handoff() with an explicit env', () => handoff(program, [program], { env: copy })),
  };
  const time = async (call, times) => {
    const start = process.hrtime.bigint();
    for (let i = 0; i < times; ++i) await call();
    return Number(process.hrtime.bigint() - start) / times / 1e6;
  };
  // Enough calls per sample for about 20 ms, at most 200.
  const repeats = {};
  for (const [key, call] of Object.entries(calls)) {
    await time(call, 3);
    repeats[key] = Math.max(1, Math.min(200, Math.ceil(20 / (await time(call, 3)))));
  }
  const taken = Object.fromEntries(Object.keys(calls).map((key) => [key, []]));
  const keys = Object.keys(calls);
  for (let round = 0; round < rounds; ++round) {
    for (let at = 0; at < keys.length; ++at) {
      const key = keys[(at + round) % keys.length];
      taken[key].push(await time(calls[key], repeats[key]));
    }
  }
  return Object.fromEntries(keys.map((key) => [key, median(taken[key])]));
}

// --- in the benchmark process ---

const proofScripts = {
  execvp: (program, out) =>
    `require(${JSON.stringify(paths.module)}).execvp(${JSON.stringify(program)}, [${JSON.stringify(program)}, '0', ${JSON.stringify(out)}]);`,
  defaultEnv: (program, out) =>
    `require(${JSON.stringify(paths.handoffModule)}).handoff(${JSON.stringify(program)}, [${JSON.stringify(program)}, '0', ${JSON.stringify(out)}]);`,
  explicitEnv: (program, out) =>
    `require(${JSON.stringify(paths.handoffModule)}).handoff(${JSON.stringify(program)}, [${JSON.stringify(program)}, '0', ${JSON.stringify(out)}], { env: { ...process.env } });`,
};

// Hands a process with `count` variables over to start_stamp through each
// variant and checks that it received every one.
function proveBlocks(runtime, count, scratch) {
  const out = path.join(scratch, 'stamp');
  for (const variant of VARIANTS) {
    const result = childProcess.spawnSync(runtime.path, ['-e', proofScripts[variant.key](paths.startStamp, out)], {
      env: environmentOf(count),
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const what = `environment: ${variant.label} under ${runtime.label} with ${count} variables`;
    if (result.status !== 0) throw new Error(`${what} ended with ${result.status ?? result.signal}: ${result.stderr}`);
    const [, argc, entries] = fs.readFileSync(out, 'utf8').trim().split(' ').map(Number);
    fs.rmSync(out);
    if (argc !== 3 || entries !== count) throw new Error(`${what}: start_stamp got ${argc} arguments and ${entries} variables`);
  }
}

async function run({ runtimes, short, rounds }) {
  const passes = short ? 1 : 3;
  const childRounds = short ? 1 : Math.max(rounds, 7);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-bench-env-'));
  const rows = [];
  const goals = [];
  try {
    for (const runtime of runtimes) {
      for (const count of COUNTS) proveBlocks(runtime, count, scratch);
      const taken = COUNTS.map(() => Object.fromEntries(VARIANTS.map(({ key }) => [key, []])));
      for (let pass = 0; pass < passes; ++pass) {
        COUNTS.forEach((count, at) => {
          const ms = measureInChild(runtime, __filename, { rounds: childRounds }, [], environmentOf(count));
          for (const { key } of VARIANTS) taken[at][key].push(ms[key]);
        });
      }
      const perCall = taken.map((byKey) => Object.fromEntries(VARIANTS.map(({ key }) => [key, median(byKey[key])])));
      COUNTS.forEach((count, at) => {
        for (const variant of VARIANTS) {
          rows.push({
            runtime: runtime.label,
            count,
            variant: variant.key,
            label: variant.label,
            ms: perCall[at][variant.key],
            addedMs: perCall[at][variant.key] - perCall[0][variant.key],
          });
        }
      });
      const largest = COUNTS.length - 1;
      goals.push(
        goal(
          `${COUNTS[largest].toLocaleString('en-US')} environment variables, \`handoff()\`, default \`env\``,
          runtime.label,
          perCall[largest].defaultEnv - perCall[0].defaultEnv,
          1,
          'adds ≤ 1 ms',
          'ms',
        ),
      );
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  printTable(
    `Environment block (median of ${passes} passes of ${childRounds} interleaved rounds; ms per call)`,
    ['runtime', 'variant', ...COUNTS.map((count) => `${count.toLocaleString('en-US')} variables`), ...COUNTS.slice(1).map((count) => `added at ${count.toLocaleString('en-US')}`)],
    runtimes.flatMap((runtime) =>
      VARIANTS.map((variant) => {
        const mine = rows.filter((row) => row.runtime === runtime.label && row.variant === variant.key);
        return [
          runtime.label,
          variant.label,
          ...mine.map((row) => formatNumber(row.ms, 3)),
          ...mine.slice(1).map((row) => formatNumber(row.addedMs, 3)),
        ];
      }),
    ),
    [
      'Each call fails at the exec of a missing path after its block is built. "added at N": the time per call at N variables less ' +
        'the time with none. Every variant first handed a process with each count over to start_stamp, which received every variable.',
    ],
  );
  return { counts: COUNTS, passes, rounds: childRounds, rows, goals };
}

if (require.main === module) {
  const request = childRequest();
  if (request) replyWhenDone(measure(request));
}

module.exports = { name: 'environment', title: 'Environment block', run };
