'use strict';

// Start latency: how long after its script starts the program's main()
// begins, and how long the whole process takes, for each way a launcher can
// start a program. Each variant is a small script in a scratch directory
// that has the package in node_modules (so it is loaded by name, as a user
// loads it), run by a fresh runtime whose standard descriptors are a pipe or
// a terminal of its own (native/timed_run.c). The script hands its process
// to start_stamp, or spawns it and waits, and start_stamp writes how long
// after the script's start its main() began.
//
// "The script's start" is an instant taken by a preloaded file (-r), before
// the entry is loaded, so that what an ESM entry costs before its first
// line (linking, and the interop of a CommonJS module it imports) counts as
// it would for a user. Every variant, `node -e 0` included, runs with that
// preload, so it costs all of them alike.
//
// Runs are interleaved: each round runs every variant of every runtime over
// both kinds of descriptors once, in an order that rotates from round to
// round, so drift of the machine hits all alike. The whole-process ratios
// are paired: the median over the rounds of one variant's time over the
// baseline's time in the same round.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { paths, median, unexpectedOutput, formatNumber, ratio, printTable } = require('./support/common.js');
const { goal } = require('./support/goals.js');

const STDIO = ['pipe', 'pty'];

// The program's arguments: itself, the script's start, the stamp's file.
const programArgs = 'const program = PROGRAM;\nconst args = [program, globalThis.benchStart, process.argv[2]];\n';

const scripts = {
  'stamp.cjs': 'globalThis.benchStart = String(process.hrtime.bigint());\n',
  'empty.mjs': '',
  // As a user of the raw call does it: the program keeps fds 0, 1 and 2.
  'execvp.cjs':
    "const { execvp, doNotCloseOnExit } = require('exec-handoff');\n" +
    programArgs +
    'for (const fd of [0, 1, 2]) doNotCloseOnExit(fd);\nexecvp(program, args);\n',
  'execvp.mjs':
    "import { execvp, doNotCloseOnExit } from 'exec-handoff';\n" +
    programArgs +
    'for (const fd of [0, 1, 2]) doNotCloseOnExit(fd);\nexecvp(program, args);\n',
  'handoff.cjs': "const { handoff } = require('exec-handoff/handoff');\n" + programArgs + 'handoff(program, args);\n',
  'handoff.mjs': "import { handoff } from 'exec-handoff/handoff';\n" + programArgs + 'await handoff(program, args);\n',
  'execve.cjs': programArgs + 'process.execve(program, args);\n',
  'spawn_sync.cjs':
    "const { spawnSync } = require('node:child_process');\n" +
    programArgs +
    "const result = spawnSync(program, args.slice(1), { stdio: 'inherit' });\n" +
    'process.exitCode = result.status ?? 1;\n',
};

// The two floors start no program: Node starting and exiting, through a
// CommonJS and through an ESM entry (what Node's ESM loader costs without
// the package).
const VARIANTS = [
  { key: 'floor', label: '`node -e 0` (whole process only)', entry: ['-e', '0'] },
  { key: 'floorEsm', label: 'an empty `.mjs` (whole process only)', file: 'empty.mjs', startsProgram: false },
  { key: 'execvp', label: 'raw `execvp`, CJS', file: 'execvp.cjs' },
  { key: 'execvpEsm', label: 'raw `execvp`, ESM', file: 'execvp.mjs' },
  { key: 'handoff', label: '`handoff()`, CJS', file: 'handoff.cjs' },
  { key: 'handoffEsm', label: '`handoff()`, ESM', file: 'handoff.mjs' },
  { key: 'execve', label: '`process.execve`', file: 'execve.cjs', execve: true },
  { key: 'spawnSync', label: "`spawnSync` wrapper (the child's `main()`)", file: 'spawn_sync.cjs' },
];

function scratchDirectory() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-bench-latency-'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(paths.root, path.join(dir, 'node_modules', 'exec-handoff'), 'dir');
  for (const [name, text] of Object.entries(scripts)) {
    fs.writeFileSync(path.join(dir, name), text.replace('PROGRAM', JSON.stringify(paths.startStamp)));
  }
  return dir;
}

// One run: the whole process's wall time, and for a variant that starts the
// program, the time from the script's start to the program's main(). A run
// that fails, writes anything, or whose program did not start with the
// arguments it was given, stops the benchmark: it would not be timing what
// its label says.
function sample(dir, runtime, stdio, variant) {
  const stamp = path.join(dir, 'stamp');
  const entry = variant.entry ?? [path.join(dir, variant.file), stamp];
  const result = childProcess.spawnSync(paths.timedRun, [stdio, runtime.path, '-r', path.join(dir, 'stamp.cjs'), ...entry], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    timeout: 120_000,
  });
  const what = `${variant.label} under ${runtime.label} on a ${stdio}`;
  if (result.error) throw result.error;
  const report = result.stderr.trimEnd().split('\n');
  const [wholeNs, status] = (report.pop() ?? '').split(' ').map(Number);
  const output = unexpectedOutput(result.stdout.replace(/\r/g, ''));
  if (result.status !== 0 || status !== 0 || report.length > 0 || output !== '') {
    throw new Error(`handoff_latency: ${what} ended with ${result.status}/${status}:\n${result.stderr}${result.stdout}`);
  }
  if (variant.entry || variant.startsProgram === false) {
    if (fs.existsSync(stamp)) throw new Error(`handoff_latency: ${what} started a program`);
    return { wholeNs };
  }
  let fields;
  try {
    fields = fs.readFileSync(stamp, 'utf8').trim().split(' ').map(Number);
  } catch (error) {
    throw new Error(`handoff_latency: ${what}: start_stamp never ran (${error.code})`);
  }
  fs.rmSync(stamp);
  const [toMainNs, argc] = fields;
  if (argc !== 3 || !(toMainNs > 0)) throw new Error(`handoff_latency: ${what}: start_stamp reported ${fields.join(' ')}`);
  return { wholeNs, toMainNs };
}

function pairedRatio(values, baselines) {
  return median(values.map((value, at) => value / baselines[at]));
}

async function run({ runtimes, short, rounds, log }) {
  const samples = short ? 2 : Math.max(rounds * 8, 60);
  const dir = scratchDirectory();
  const cells = [];
  for (const runtime of runtimes) {
    for (const stdio of STDIO) {
      const variants = VARIANTS.filter((variant) => !variant.execve || runtime.hasExecve);
      cells.push({ runtime, stdio, variants, taken: Object.fromEntries(variants.map(({ key }) => [key, []])) });
    }
  }
  try {
    // One untimed round fills the page cache with the runtimes, the library
    // and the scripts.
    for (const cell of cells) for (const variant of cell.variants) sample(dir, cell.runtime, cell.stdio, variant);
    for (let round = 0; round < samples; ++round) {
      for (const cell of cells) {
        const order = cell.variants.map((_, at) => cell.variants[(at + round) % cell.variants.length]);
        for (const variant of order) cell.taken[variant.key].push(sample(dir, cell.runtime, cell.stdio, variant));
      }
      if (!short && (round + 1) % 20 === 0) log(`  ${round + 1} of ${samples} rounds`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const results = [];
  const goals = [];
  for (const { runtime, stdio, variants, taken } of cells) {
    const whole = (key) => taken[key].map((s) => s.wholeNs);
    const toMain = (key) => (taken[key][0].toMainNs === undefined ? null : median(taken[key].map((s) => s.toMainNs)));
    const rows = variants.map((variant) => ({
      runtime: runtime.label,
      stdio,
      variant: variant.key,
      label: variant.label,
      toMainMs: toMain(variant.key) === null ? null : toMain(variant.key) / 1e6,
      wholeMs: median(whole(variant.key)) / 1e6,
      wholeVsFloor: pairedRatio(whole(variant.key), whole('floor')),
      wholeVsExecvp: pairedRatio(whole(variant.key), whole('execvp')),
    }));
    results.push(...rows);
    const at = (key) => rows.find((row) => row.variant === key);
    const where = `${runtime.label}, ${stdio}`;
    const within = (limit, baseline) => `≤ ${limit.toFixed(2)}x ${baseline}`;
    goals.push(
      goal(`\`handoff()\` to \`main()\`, CJS, nothing pending, ${stdio}`, runtime.label,
        at('handoff').toMainMs / at('execvp').toMainMs, 1.05, within(1.05, 'raw `execvp`')),
      goal(`\`handoff()\` to \`main()\`, ESM, nothing pending, ${stdio}`, runtime.label,
        at('handoffEsm').toMainMs / at('execvpEsm').toMainMs, 1.1, within(1.1, 'raw `execvp` through ESM')),
      goal(`whole process, \`handoff()\` through CJS, ${stdio}`, runtime.label,
        at('handoff').wholeVsExecvp, 1.02, within(1.02, 'raw `execvp`, paired')),
      goal(`whole process, \`handoff()\` through ESM, ${stdio}`, runtime.label,
        at('handoffEsm').wholeVsExecvp, 1.05, within(1.05, 'raw `execvp`, paired')),
    );
    if (runtime.hasExecve) {
      goals.push(goal(`whole process, raw \`execvp\`, ${stdio}`, runtime.label,
        pairedRatio(whole('execvp'), whole('execve')), 1.05, within(1.05, '`process.execve`, paired')));
    }
    log(`  ${where}: handoff() ${formatNumber(at('handoff').toMainMs, 2)} ms to main(), raw execvp ${formatNumber(at('execvp').toMainMs, 2)} ms`);
  }
  const missingExecve = runtimes.filter((runtime) => !runtime.hasExecve).map((runtime) => runtime.label);
  printTable(
    `Start latency (median of ${samples} interleaved runs; ms)`,
    ['runtime', 'stdio', 'variant', 'script start to `main()`', 'vs raw `execvp`', 'whole process', 'vs `node -e 0`, paired', 'vs raw `execvp`, paired'],
    results.map((row) => {
      const execvp = results.find((other) => other.runtime === row.runtime && other.stdio === row.stdio && other.variant === 'execvp');
      return [
        row.runtime,
        row.stdio,
        row.label,
        formatNumber(row.toMainMs, 2),
        row.toMainMs === null ? '—' : ratio(row.toMainMs, execvp.toMainMs),
        formatNumber(row.wholeMs, 1),
        `${row.wholeVsFloor.toFixed(2)}x`,
        `${row.wholeVsExecvp.toFixed(2)}x`,
      ];
    }),
    [
      'pipe: stdin /dev/null, stdout and stderr one pipe; pty: fds 0, 1 and 2 one terminal, the controlling terminal of a new session. ' +
        `The runtimes inherit the benchmark's environment (${Object.keys(process.env).length} variables).`,
      'Every run is checked: exit status 0, no output, and start_stamp started with its three arguments.',
      ...(missingExecve.length > 0 ? [`No \`process.execve\` row for ${missingExecve.join(', ')}: it came in Node 22.15 and 23.11.`] : []),
    ],
  );
  return { samples, results, goals };
}

module.exports = { name: 'handoff', title: 'Start latency', run, sample };
