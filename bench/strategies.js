'use strict';

// handoff()'s strategies side by side on this machine, each forced with
// EXEC_HANDOFF_STRATEGY (set by the script before the package loads):
//   - the time from the script's start to the program's main(), against
//     the raw execvp (handoff_latency.js's runs: a fresh runtime on a pipe,
//     start_stamp as the program);
//   - the resident memory of the whole process tree while the program
//     (`sleep`) runs, and what of it the launcher holds (memory.js's
//     measure, less `sleep` started alone);
//   - the spawn strategy against the wrapper a CLI author writes by hand:
//     child_process.spawn, the same signals forwarded, the exit mirrored.
// Runs are interleaved, the order rotating from round to round.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { paths, median, formatNumber, ratio, printTable } = require('./support/common.js');
const { sample } = require('./handoff_latency.js');
const { measure } = require('./memory.js');

const forced = (strategy) =>
  `process.env.EXEC_HANDOFF_STRATEGY = ${JSON.stringify(strategy)};\n` +
  "const { handoff } = require('exec-handoff/handoff');\nhandoff(program, args);\n";

const HAND_WRITTEN =
  "const { spawn } = require('node:child_process');\n" +
  "const child = spawn(program, args.slice(1), { stdio: 'inherit' });\n" +
  "for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2', 'SIGWINCH']) {\n" +
  '  process.on(signal, () => child.kill(signal));\n' +
  '}\n' +
  "child.on('exit', (code, signal) => {\n" +
  '  if (signal === null) process.exit(code);\n' +
  '  process.removeAllListeners(signal);\n' +
  '  process.kill(process.pid, signal);\n' +
  '});\n';

// `body` runs with `program` and `args` (the whole vector) set.
const VARIANTS = [
  {
    key: 'execvp',
    label: 'raw `execvp`',
    body: "const { execvp, doNotCloseOnExit } = require('exec-handoff');\nfor (const fd of [0, 1, 2]) doNotCloseOnExit(fd);\nexecvp(program, args);\n",
  },
  { key: 'native', label: '`handoff()`, native', body: forced('native') },
  { key: 'execve', label: '`handoff()`, execve', body: forced('execve'), execve: true },
  { key: 'spawn', label: '`handoff()`, spawn', body: forced('spawn') },
  { key: 'handWritten', label: 'hand-written `child_process.spawn` forwarding', body: HAND_WRITTEN },
];

function scratchDirectory(programArgs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-bench-strategies-'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(paths.root, path.join(dir, 'node_modules', 'exec-handoff'), 'dir');
  fs.writeFileSync(path.join(dir, 'stamp.cjs'), 'globalThis.benchStart = String(process.hrtime.bigint());\n');
  for (const variant of VARIANTS) {
    for (const [kind, [program, args]] of Object.entries(programArgs)) {
      fs.writeFileSync(
        path.join(dir, `${variant.key}-${kind}.cjs`),
        `const program = ${JSON.stringify(program)};\nconst args = ${args};\n${variant.body}`,
      );
    }
  }
  return dir;
}

async function run({ runtimes, short, rounds, log }) {
  const samples = short ? 2 : Math.max(rounds * 4, 30);
  const seconds = short ? 1 : 2;
  const dir = scratchDirectory({
    stamp: [paths.startStamp, `[${JSON.stringify(paths.startStamp)}, globalThis.benchStart, process.argv[2]]`],
    sleep: ['sleep', JSON.stringify(['sleep', String(seconds)])],
  });
  const cells = runtimes.map((runtime) => ({
    runtime,
    variants: VARIANTS.filter((variant) => !variant.execve || runtime.hasExecve),
  }));
  const latency = new Map();
  const memory = new Map();
  const key = (runtime, variant) => `${runtime.label} ${variant.key}`;
  try {
    for (const { runtime, variants } of cells) {
      for (const variant of variants) {
        latency.set(key(runtime, variant), []);
        memory.set(key(runtime, variant), []);
        // Untimed: fills the page cache.
        sample(dir, runtime, 'pipe', { label: variant.label, file: `${variant.key}-stamp.cjs` });
      }
    }
    for (let round = 0; round < samples; ++round) {
      for (const { runtime, variants } of cells) {
        for (let at = 0; at < variants.length; ++at) {
          const variant = variants[(at + round) % variants.length];
          const { toMainNs } = sample(dir, runtime, 'pipe', { label: variant.label, file: `${variant.key}-stamp.cjs` });
          latency.get(key(runtime, variant)).push(toMainNs);
        }
      }
      if (!short && (round + 1) % 10 === 0) log(`  ${round + 1} of ${samples} rounds`);
    }
    const memoryRounds = short ? 1 : 3;
    for (let round = 0; round < memoryRounds; ++round) {
      const jobs = [measure('sleep', [String(seconds)], seconds)];
      const order = [];
      for (const { runtime, variants } of cells) {
        for (const variant of variants) {
          order.push(key(runtime, variant));
          jobs.push(measure(runtime.path, [path.join(dir, `${variant.key}-sleep.cjs`)], seconds));
        }
      }
      const [floor, ...taken] = await Promise.all(jobs);
      memory.set('floor', [...(memory.get('floor') ?? []), floor.rssKb]);
      taken.forEach((result, at) => memory.get(order[at]).push(result));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const floorKb = median(memory.get('floor'));
  const results = [];
  for (const { runtime, variants } of cells) {
    const execvpNs = median(latency.get(key(runtime, VARIANTS[0])));
    const spawnNs = median(latency.get(key(runtime, VARIANTS[3])));
    for (const variant of variants) {
      const toMainNs = median(latency.get(key(runtime, variant)));
      const taken = memory.get(key(runtime, variant));
      const rssKb = median(taken.map((r) => r.rssKb));
      results.push({
        runtime: runtime.label,
        variant: variant.key,
        label: variant.label,
        toMainMs: toMainNs / 1e6,
        vsExecvp: toMainNs / execvpNs,
        vsSpawn: toMainNs / spawnNs,
        rssKb,
        launcherKb: Math.max(0, rssKb - floorKb),
        nodes: Math.max(...taken.map((r) => r.nodes)),
        execvpNs,
      });
    }
  }
  printTable(
    `Strategies of handoff() (median of ${samples} interleaved runs to main(); memory: median of the tree while \`sleep ${seconds}\` runs)`,
    ['runtime', 'variant', 'script start to `main()` (ms)', 'vs raw `execvp`', 'vs `handoff()` spawn', 'tree RSS (MiB)', 'launcher RSS (MiB)', 'Node processes'],
    results.map((row) => [
      row.runtime,
      row.label,
      formatNumber(row.toMainMs, 2),
      ratio(row.toMainMs, row.execvpNs / 1e6),
      `${row.vsSpawn.toFixed(2)}x`,
      formatNumber(row.rssKb / 1024, 1),
      formatNumber(row.launcherKb / 1024, 1),
      String(row.nodes),
    ]),
    [
      `The launcher's RSS is the tree's less \`sleep\` started alone (${formatNumber(floorKb / 1024, 1)} MiB): ` +
        'what stays resident for as long as the program runs.',
      'The hand-written wrapper forwards the same seven signals and mirrors the exit as the spawn strategy does.',
    ],
  );
  return { samples, floorKb, results };
}

module.exports = { name: 'strategies', title: "handoff()'s strategies", run };
