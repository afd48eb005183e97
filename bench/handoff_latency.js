'use strict';

// Hand-off latency: the wall time of a whole Node process that loads the
// module and hands itself to /bin/true, against the same Node that just
// exits (the floor), against the usual wrapper (spawnSync with inherited
// stdio, exit status copied), and against Node's own process.execve where
// the runtime has it. Samples of the variants are interleaved round by round
// so drift of the machine hits all of them alike.

const childProcess = require('node:child_process');
const { paths, median, unexpectedOutput, formatNumber, ratio, printTable } = require('./support/common.js');

const program = '/bin/true';

function variants(runtime) {
  const list = [
    { key: 'floor', label: '`node -e 0` (floor)', script: '0' },
    {
      key: 'handoff',
      label: 'load module, `execvp`',
      script: `require(${JSON.stringify(paths.module)}).execvp(${JSON.stringify(program)}, ['true'])`,
    },
    {
      key: 'spawnSync',
      label: '`spawnSync`, stdio inherited, status copied',
      script:
        `const r = require('node:child_process').spawnSync(${JSON.stringify(program)}, [], { stdio: 'inherit' });` +
        ' process.exitCode = r.status ?? 1;',
    },
  ];
  if (runtime.hasExecve) {
    list.push({
      key: 'execve',
      label: '`process.execve`',
      script: `process.execve(${JSON.stringify(program)}, ['true'])`,
    });
  }
  return list;
}

// The first and third quartile: how far the middle half of the runs spread.
function quartiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1) + 0.5))];
  return [at(0.25), at(0.75)];
}

function sample(runtimePath, script) {
  const start = process.hrtime.bigint();
  const result = childProcess.spawnSync(runtimePath, ['-e', script], {
    stdio: ['ignore', 'ignore', 'pipe'],
    encoding: 'utf8',
  });
  const ns = Number(process.hrtime.bigint() - start);
  if (result.error) throw result.error;
  // /bin/true exits 0 and prints nothing: anything else means the variant
  // did not do what it is timed for.
  if (result.status !== 0 || unexpectedOutput(result.stderr) !== '') {
    throw new Error(`handoff_latency: ${script} exited ${result.status}: ${result.stderr}`);
  }
  return ns;
}

async function run({ runtimes, short, rounds }) {
  const samples = short ? 2 : Math.max(rounds * 6, 40);
  const results = [];
  // The cost of starting any process at all, for reference.
  const bare = [];
  for (let i = 0; i < samples; ++i) {
    const start = process.hrtime.bigint();
    childProcess.spawnSync(program, [], { stdio: 'ignore' });
    bare.push(Number(process.hrtime.bigint() - start));
  }
  for (const runtime of runtimes) {
    const list = variants(runtime);
    const times = Object.fromEntries(list.map(({ key }) => [key, []]));
    // One untimed round warms the page cache for the runtime and the library.
    for (const variant of list) sample(runtime.path, variant.script);
    for (let i = 0; i < samples; ++i) {
      for (const variant of list) times[variant.key].push(sample(runtime.path, variant.script));
    }
    const medians = Object.fromEntries(list.map(({ key }) => [key, median(times[key]) / 1e6]));
    for (const variant of list) {
      results.push({
        runtime: runtime.label,
        variant: variant.key,
        label: variant.label,
        ms: medians[variant.key],
        quartilesMs: quartiles(times[variant.key]).map((ns) => ns / 1e6),
        vsFloor: medians[variant.key] / medians.floor,
        vsSpawnSync: medians[variant.key] / medians.spawnSync,
      });
    }
  }
  const bareMs = median(bare) / 1e6;
  printTable(
    `Hand-off latency (median of ${samples} runs, ms of wall time)`,
    ['runtime', 'variant', 'ms', 'middle half of the runs, ms', 'vs floor', 'vs spawnSync'],
    results.map((r) => [
      r.runtime,
      r.label,
      formatNumber(r.ms, 1),
      `${formatNumber(r.quartilesMs[0], 1)} – ${formatNumber(r.quartilesMs[1], 1)}`,
      ratio(r.ms, r.ms / r.vsFloor),
      ratio(r.ms, r.ms / r.vsSpawnSync),
    ]),
    [
      `Starting ${program} itself from the benchmark takes ${formatNumber(bareMs, 2)} ms; it is part of every row.`,
      'Target: the hand-off no slower than the floor within noise, and faster than spawnSync.',
    ],
  );
  return { samples, bareMs, results };
}

module.exports = { name: 'handoff', title: 'Hand-off latency', run };
