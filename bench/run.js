#!/usr/bin/env node
'use strict';

// npm run bench [-- OPTIONS]
//   --short          few and small samples: proves each benchmark works (CI)
//   --only=a,b       run only these (load, handoff, memory, fcntl, arguments, texts, oversized,
//                    environment, failure, strategies, user)
//   --rounds=N       runs per figure whose median is quoted (default 7)
//   --node=PATH      the recent Node with process.execve to compare against
//   --no-fetch       never fetch a recent Node; leave its rows out if none is cached
//   --json=FILE      also write every figure to FILE (bench/plot.js reads it)
//   --hosts=18,22,bun  the load benchmark also under these Node majors and Bun
//   --base=DIR       the load benchmark also measures the checkout in DIR (built,
//                    its node_modules installed), interleaved with this one
// Every figure is printed with its ratio against a baseline measured in the
// same run; absolute times of one machine mean little on another.

const fs = require('node:fs');
const os = require('node:os');
const { buildBaselines, requireLibrary, run } = require('./support/common.js');
const { resolveRuntimes, resolveHosts } = require('./support/runtimes.js');
const { printGoals } = require('./support/goals.js');

const benchmarks = [
  require('./load_cost.js'),
  require('./handoff_latency.js'),
  require('./memory.js'),
  require('./do_not_close_on_exit.js'),
  require('./arguments.js'),
  require('./argument_texts.js'),
  require('./oversized_lists.js'),
  require('./environment.js'),
  require('./failure_cost.js'),
  require('./strategies.js'),
  require('./user_cost.js'),
  require('./entrypoint_cost.js'),
];

function parseOptions(argv) {
  const options = { short: false, only: null, rounds: 7, node: null, fetch: true, json: null, hosts: [], base: null };
  for (const arg of argv) {
    const [key, value] = arg.split(/=(.*)/s, 2);
    switch (key) {
      case '--short': options.short = true; break;
      case '--no-fetch': options.fetch = false; break;
      case '--only': options.only = value.split(','); break;
      case '--rounds': options.rounds = Number(value); break;
      case '--node': options.node = value; break;
      case '--json': options.json = value; break;
      case '--hosts': options.hosts = value.split(','); break;
      case '--base': options.base = require('node:path').resolve(value); break;
      default: throw new Error(`bench: unknown option ${arg} (see the head of bench/run.js)`);
    }
  }
  if (!Number.isInteger(options.rounds) || options.rounds < 1) throw new Error('bench: --rounds must be a positive integer');
  const names = benchmarks.map((b) => b.name);
  for (const name of options.only ?? []) {
    if (!names.includes(name)) throw new Error(`bench: no benchmark ${name} (there are ${names.join(', ')})`);
  }
  return options;
}

function machine() {
  const cpu = os.cpus()[0]?.model ?? 'unknown CPU';
  let python = 'none';
  try {
    python = run('python3', ['--version']).trim();
  } catch {
    // the arguments benchmark leaves its rows out
  }
  return {
    cpu,
    cpus: os.cpus().length,
    kernel: os.release(),
    memoryGiB: Math.round(os.totalmem() / 2 ** 30),
    python,
    loadAverage: os.loadavg()[0],
  };
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const log = (line) => process.stderr.write(`bench: ${line}\n`);
  requireLibrary();
  buildBaselines();
  const { system, recent } = resolveRuntimes(options, log);
  const runtimes = [system, recent].filter(Boolean);
  const hosts = [...runtimes];
  for (const host of resolveHosts(options.hosts, options, log)) {
    if (!hosts.some((known) => known.path === host.path || known.label === host.label)) hosts.push(host);
  }
  const about = { ...machine(), runtimes: hosts.map((r) => r.label), short: options.short, rounds: options.rounds };
  process.stdout.write(
    `exec-handoff benchmarks${options.short ? ' (short mode: proves they run, figures mean nothing)' : ''}\n` +
      `${about.cpu}, ${about.cpus} CPUs, ${about.memoryGiB} GiB, Linux ${about.kernel}; ` +
      `${about.runtimes.join(', ')}; ${about.python}; load average ${about.loadAverage.toFixed(1)} at the start\n`,
  );
  const results = { machine: about };
  const goals = [];
  for (const benchmark of benchmarks) {
    if (options.only && !options.only.includes(benchmark.name)) continue;
    log(`${benchmark.title}...`);
    const started = Date.now();
    results[benchmark.name] = await benchmark.run({
      runtimes: benchmark.everyHost ? hosts : runtimes,
      short: options.short,
      rounds: options.rounds,
      log,
      base: options.base,
    });
    log(`${benchmark.title}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
    goals.push(...(results[benchmark.name].goals ?? []));
  }
  if (goals.length > 0) printGoals(goals, options.short);
  if (options.json) fs.writeFileSync(options.json, JSON.stringify(results, null, 2) + '\n');
}

main().catch((error) => {
  process.stderr.write(`bench: ${error.stack ?? error}\n`);
  process.exitCode = 1;
});
