'use strict';

// Argument conversion, in two measures.
//
// In-process: execvp on a path with a slash that does not exist, so the C
// library calls execve at once and the kernel fails the open before it
// reads the arguments; what is timed is the conversion of 1 to 100,000
// arguments into C strings and back out through the thrown error. CPython's
// os.execv does the same work the same way and is timed alike.
//
// Where the runtime's process.execve throws on failure (Node 26 does), it is
// timed in-process alike.
//
// Through a real hand-off: where a failed process.execve aborts the process
// (Node 22 and 24), it cannot be timed in-process. So every contender
// hands the process to start_stamp, passing as an argument the clock reading
// taken just before the call; start_stamp reports how long after that its
// main() began. The exec itself and the program's start-up are the same for
// all; the slope over the number of arguments is the per-argument cost of
// conversion plus the kernel's copy, which is also the same for all.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  paths,
  run: runCommand,
  median,
  measureInChild,
  childRequest,
  reply,
  formatNumber,
  ratio,
  printTable,
} = require('./support/common.js');

const sizes = [1, 100, 10_000, 100_000];
// Seven characters each: 100,000 of them with their pointers stay well under
// the kernel's limit for an exec's arguments at an 8 MiB stack.
const argumentText = (i) => `a${String(i).padStart(6, '0')}`;
// About `budget` arguments per timed run, but a bounded number of calls: at
// one argument a call is dominated by creating and throwing the error.
const callsFor = (budget, size) => Math.max(3, Math.min(20_000, Math.ceil(budget / size)));

// --- in the child: failing execvp, ns per argument per round ---

function measure({ budget, rounds, execve }) {
  const { execvp } = require(paths.module);
  const { readStrings } = require(paths.noopAddon);
  const { readArgs } = require(paths.cFloorAddon);
  const samples = { execvp: {}, cFloor: {}, floor: {}, ...(execve ? { execve: {} } : {}) };
  for (const size of sizes) {
    const args = Array.from({ length: size }, (_, i) => argumentText(i));
    const calls = callsFor(budget, size);
    const once = () => {
      try {
        execvp(paths.missingProgram, args);
      } catch (error) {
        if (error.code !== 'GenericFailure' || !error.message.endsWith('ENOENT: No such file or directory')) throw error;
        return;
      }
      throw new Error('execvp returned');
    };
    const floor = () => readStrings(args);
    const cFloor = () => readArgs(paths.missingProgram, args);
    const viaExecve = () => {
      try {
        process.execve(paths.missingProgram, args);
      } catch (error) {
        if (error.code !== 'ENOENT') throw error;
        return;
      }
      throw new Error('process.execve returned');
    };
    const contenders = [['execvp', once], ['cFloor', cFloor], ['floor', floor], ...(execve ? [['execve', viaExecve]] : [])];
    for (const [name, fn] of contenders) {
      samples[name][size] = [];
      for (let i = 0; i < Math.min(calls, 100); ++i) fn();
    }
    for (let round = 0; round < rounds; ++round) {
      for (const [name, fn] of contenders) {
        const start = process.hrtime.bigint();
        for (let i = 0; i < calls; ++i) fn();
        samples[name][size].push(Number(process.hrtime.bigint() - start) / (calls * size));
      }
    }
  }
  return samples;
}

const pythonMeasure = `
import json, os, sys, time
request = json.loads(sys.argv[1])
samples = {}
for size in request["sizes"]:
    args = ["a%06d" % i for i in range(size)]
    calls = max(3, min(20000, -(-request["budget"] // size)))
    def once():
        try:
            os.execv(request["program"], args)
        except FileNotFoundError:
            return
        raise SystemExit("os.execv returned")
    for _ in range(min(calls, 100)):
        once()
    samples[size] = []
    for _ in range(request["rounds"]):
        start = time.perf_counter_ns()
        for _ in range(calls):
            once()
        samples[size].append((time.perf_counter_ns() - start) / (calls * size))
print(json.dumps(samples))
`;

// --- through a hand-off to start_stamp ---

function handoffScripts(size, output) {
  const head = JSON.stringify([paths.startStamp, '0', output]);
  const fill = `for (let i = 3; i < ${size}; ++i) args.push('a' + String(i).padStart(6, '0'));`;
  const node = (call) =>
    `const args = ${head}; ${fill} const program = args[0]; ${call.setup ?? ''}` +
    ` args[1] = String(process.hrtime.bigint()); ${call.exec}`;
  return {
    execvp: node({
      setup: `const { execvp } = require(${JSON.stringify(paths.module)});`,
      exec: 'execvp(program, args);',
    }),
    execve: node({ exec: 'process.execve(program, args);' }),
    python:
      `import os, time\nargs = ${head} + ["a%06d" % i for i in range(3, ${size})]\n` +
      'args[1] = str(time.monotonic_ns())\nos.execv(args[0], args)\n',
  };
}

function stampOnce(command, args, output, size) {
  runCommand(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const [ns, argc] = fs.readFileSync(output, 'utf8').trim().split(' ').map(Number);
  fs.rmSync(output);
  if (argc !== size) throw new Error(`arguments: start_stamp got ${argc} arguments, not ${size}`);
  return ns;
}

function handoffMeasure({ runtimes, python, rounds, handoffSizes }) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-bench-'));
  const output = path.join(scratch, 'stamp');
  const contenders = [];
  for (const runtime of runtimes) {
    contenders.push({ label: `\`execvp\`, ${runtime.label}`, kind: 'execvp', command: runtime.path });
    if (runtime.hasExecve) contenders.push({ label: `\`process.execve\`, ${runtime.label}`, kind: 'execve', command: runtime.path });
  }
  if (python) contenders.push({ label: `\`os.execv\`, ${python}`, kind: 'python', command: 'python3' });
  const times = contenders.map(() => Object.fromEntries(handoffSizes.map((size) => [size, []])));
  try {
    for (let round = 0; round < rounds; ++round) {
      for (const size of handoffSizes) {
        const scripts = handoffScripts(size, output);
        contenders.forEach((contender, at) => {
          const args = contender.kind === 'python' ? ['-c', scripts.python] : ['-e', scripts[contender.kind]];
          times[at][size].push(stampOnce(contender.command, args, output, size));
        });
      }
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  const base = handoffSizes[0];
  return contenders.map((contender, at) => {
    const medianNs = Object.fromEntries(handoffSizes.map((size) => [size, median(times[at][size])]));
    const perArgument = Object.fromEntries(
      handoffSizes.slice(1).map((size) => [size, (medianNs[size] - medianNs[base]) / (size - base)]),
    );
    return { label: contender.label, kind: contender.kind, medianNs, perArgument };
  });
}

// --- in the benchmark process ---

async function run({ runtimes, short, rounds }) {
  const budget = short ? 2_000 : 2_000_000;
  const count = short ? 1 : rounds;
  let python = null;
  try {
    python = runCommand('python3', ['--version']).trim();
  } catch {
    // no CPython on this machine: its rows are left out
  }

  const inProcess = [];
  for (const runtime of runtimes) {
    const execve = runtime.execveThrows;
    const samples = measureInChild(runtime, __filename, { budget, rounds: count, execve });
    if (execve) {
      inProcess.push({ label: `\`process.execve\`, ${runtime.label}`, kind: 'execve', runtime: runtime.label, perArgument: medianOf(samples.execve) });
    }
    inProcess.push({ label: `\`execvp\`, ${runtime.label}`, kind: 'execvp', runtime: runtime.label, perArgument: medianOf(samples.execvp) });
    inProcess.push({
      label: `C floor: the same two reads per string into one block, pointer vector, no exec, ${runtime.label}`,
      kind: 'cFloor',
      runtime: runtime.label,
      perArgument: medianOf(samples.cFloor),
    });
    inProcess.push({
      label: `Node-API floor: every element read as the module reads it, ${runtime.label}`,
      kind: 'floor',
      runtime: runtime.label,
      perArgument: medianOf(samples.floor),
    });
  }
  if (python) {
    const request = { sizes, budget, rounds: count, program: paths.missingProgram };
    const samples = JSON.parse(runCommand('python3', ['-c', pythonMeasure, JSON.stringify(request)]));
    inProcess.push({ label: `\`os.execv\`, ${python}`, kind: 'python', perArgument: medianOf(samples) });
  }
  const pythonRow = inProcess.find((row) => row.kind === 'python');
  printTable(
    `Argument conversion, failing exec in-process (median of ${count} runs, ns per argument)`,
    ['what', ...sizes.map((s) => `${s.toLocaleString('en-US')} args`), '100,000 vs 100', '100,000 vs C floor', '100,000 vs Node-API floor', '100,000 vs `process.execve`', '100,000 vs `os.execv`'],
    inProcess.map((row) => {
      const floorRow = inProcess.find((other) => other.kind === 'floor' && other.runtime === row.runtime);
      const cFloorRow = inProcess.find((other) => other.kind === 'cFloor' && other.runtime === row.runtime);
      const execveRow = inProcess.find((other) => other.kind === 'execve' && other.runtime === row.runtime);
      return [
        row.label,
        ...sizes.map((s) => formatNumber(row.perArgument[s])),
        ratio(row.perArgument[100_000], row.perArgument[100]),
        cFloorRow ? ratio(row.perArgument[100_000], cFloorRow.perArgument[100_000]) : '—',
        floorRow ? ratio(row.perArgument[100_000], floorRow.perArgument[100_000]) : '—',
        execveRow ? ratio(row.perArgument[100_000], execveRow.perArgument[100_000]) : '—',
        pythonRow ? ratio(row.perArgument[100_000], pythonRow.perArgument[100_000]) : '—',
      ];
    }),
    [
      'The one-argument column is mostly the fixed cost of the call: the failed system call and the thrown error.',
      'Target: linear (100,000 vs 100 within 1.3x). How each shape of text compares with the C floor is the next benchmark\'s.',
    ],
  );

  const handoffSizes = short ? [3, 1_000] : [3, 10_000, 100_000];
  // A slope from whole execs is noisier than a loop in one process: more runs.
  const handoffRuns = short ? 1 : Math.max(rounds * 3, 15);
  const handoff = handoffMeasure({ runtimes, python, rounds: handoffRuns, handoffSizes });
  const largest = handoffSizes[handoffSizes.length - 1];
  const execveRow = handoff.find((row) => row.kind === 'execve');
  printTable(
    `Argument conversion through a hand-off to start_stamp (median of ${handoffRuns} runs)`,
    [
      'what',
      `µs from call to main(), ${handoffSizes[0]} args`,
      ...handoffSizes.slice(1).map((s) => `ns/arg, ${s.toLocaleString('en-US')} args`),
      `${largest.toLocaleString('en-US')} vs \`process.execve\``,
    ],
    handoff.map((row) => [
      row.label,
      formatNumber(row.medianNs[handoffSizes[0]] / 1e3),
      ...handoffSizes.slice(1).map((s) => formatNumber(row.perArgument[s])),
      execveRow ? ratio(row.perArgument[largest], execveRow.perArgument[largest]) : '—',
    ]),
    [
      'ns/arg is the slope (time at N − time at 3) / (N − 3): conversion, the kernel\'s copy of the ' +
        'strings, and the release of the memory the old image touched. Below some thousands of ' +
        'arguments the difference drowns in the noise of an exec.',
      'Target: per argument no slower than `process.execve`.',
    ],
  );
  return { sizes, budget, runs: count, inProcess, handoffSizes, handoffRuns, handoff };
}

function medianOf(samples) {
  return Object.fromEntries(Object.entries(samples).map(([size, values]) => [size, median(values)]));
}

if (require.main === module) {
  const request = childRequest();
  if (request) reply(measure(request));
}

module.exports = { name: 'arguments', title: 'Argument conversion', run };
