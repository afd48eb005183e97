#!/usr/bin/env node
'use strict';

// node bench/worker_relay.js [--runs=N] [--node=PATH ...] [--module=DIR]
//
// A worker's handoff() called as soon as the worker has loaded the module,
// the usual launcher: how long after the main script's start the program's
// main() begins, with the module loaded on the main thread (served: the
// main thread carries the hand-over out) and without it (the worker hands
// over itself), and what require('exec-handoff/handoff') costs the main
// thread. Each figure is the median of N fresh processes per runtime,
// interleaved; the ratio is served over not served, measured in the same
// run. --module points at another checkout (built) to compare with.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { paths, median, run, buildBaselines, formatNumber, ratio, printTable } = require('./support/common.js');

function parseOptions(argv) {
  const options = { runs: 15, nodes: [], module: paths.root };
  for (const arg of argv) {
    const [key, value] = arg.split(/=(.*)/s, 2);
    if (key === '--runs') options.runs = Number(value);
    else if (key === '--node') options.nodes.push(value);
    else if (key === '--module') options.module = path.resolve(value);
    else throw new Error(`worker_relay: unknown option ${arg} (see the head of this file)`);
  }
  if (!Number.isInteger(options.runs) || options.runs < 1) throw new Error('worker_relay: --runs must be a positive integer');
  if (options.nodes.length === 0) options.nodes.push(process.execPath);
  return options;
}

// The main script: the start instant first, then (served) the module, then
// a worker that loads the module and hands over to start_stamp at once.
function launcher(handoffModule, served) {
  return `
const start = String(process.hrtime.bigint());
${served ? `require(${JSON.stringify(handoffModule)});` : ''}
const { Worker } = require('node:worker_threads');
new Worker(\`
  const { handoff } = require(${JSON.stringify(handoffModule)});
  handoff(${JSON.stringify(paths.startStamp)}, [${JSON.stringify(paths.startStamp)}, '\${start}', process.argv[2]]);
\`, { eval: true, argv: [process.argv[2]] });
`;
}

// The end is read before process.stdout is first looked at: Node makes the
// stream then, which is no part of the load.
const loadCost = (handoffModule) => `
const before = process.hrtime.bigint();
require(${JSON.stringify(handoffModule)});
const after = process.hrtime.bigint();
process.stdout.write(String(Number(after - before) / 1e6));
`;

function main() {
  const options = parseOptions(process.argv.slice(2));
  buildBaselines();
  const handoffModule = path.join(options.module, 'handoff.js');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-worker-relay-'));
  try {
    const scripts = {
      served: path.join(dir, 'served.js'),
      alone: path.join(dir, 'alone.js'),
      load: path.join(dir, 'load.js'),
    };
    fs.writeFileSync(scripts.served, launcher(handoffModule, true));
    fs.writeFileSync(scripts.alone, launcher(handoffModule, false));
    fs.writeFileSync(scripts.load, loadCost(handoffModule));
    const stamp = path.join(dir, 'stamp');
    const samples = new Map(options.nodes.map((node) => [node, { served: [], alone: [], load: [] }]));
    for (let round = 0; round < options.runs; round += 1) {
      for (const node of options.nodes) {
        const taken = samples.get(node);
        for (const kind of round % 2 ? ['alone', 'served'] : ['served', 'alone']) {
          fs.rmSync(stamp, { force: true });
          run(node, [scripts[kind], stamp], { stdio: ['ignore', 'ignore', 'pipe'] });
          taken[kind].push(Number(fs.readFileSync(stamp, 'utf8').split(' ')[0]) / 1e6);
        }
        taken.load.push(Number(run(node, [scripts.load])));
      }
    }
    const rows = options.nodes.map((node) => {
      const version = run(node, ['--version']).trim();
      const { served, alone, load } = samples.get(node);
      const [s, a] = [median(served), median(alone)];
      return [version, `${formatNumber(s)} ms`, `${formatNumber(a)} ms`, ratio(s, a), `${formatNumber(median(load))} ms`];
    });
    printTable(
      `A worker's handoff() at once, from the main script's start to the program's main() (median of ${options.runs} runs; ${options.module})`,
      ['runtime', 'served by the main thread', 'worker alone', 'served / alone', "require('exec-handoff/handoff') on the main thread"],
      rows,
    );
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
