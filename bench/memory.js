'use strict';

// Memory while the program runs: the resident set of the whole process tree
// (the started process and all its descendants, read from /proc) once the
// target program, `sleep`, is running: for the raw `execvp` and
// `handoff()`, for the spawn-and-wait wrapper, for process.execve, and for
// `sleep` started directly (the floor). A hand-off should leave no Node
// process behind.

const fs = require('node:fs');
const path = require('node:path');
const childProcess = require('node:child_process');
const { paths, median, unexpectedOutput, formatNumber, ratio, printTable } = require('./support/common.js');

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null; // the process ended meanwhile
  }
}

function parentOf(pid) {
  const stat = readProc(pid, 'stat');
  if (stat === null) return null;
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[1]);
}

function tree(rootPid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const parent = parentOf(entry);
    if (parent === null) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(entry));
  }
  const members = [];
  const pending = [rootPid];
  while (pending.length > 0) {
    const pid = pending.pop();
    members.push(pid);
    pending.push(...(children.get(pid) ?? []));
  }
  return members;
}

function processInfo(pid) {
  const status = readProc(pid, 'status');
  if (status === null) return null;
  const rss = /^VmRSS:\s+(\d+) kB/m.exec(status);
  let exe = '';
  try {
    exe = path.basename(fs.readlinkSync(`/proc/${pid}/exe`));
  } catch {
    // a zombie has no exe
  }
  return { pid, comm: (readProc(pid, 'comm') ?? '').trim(), exe, rssKb: rss ? Number(rss[1]) : 0 };
}

function sleepFor(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Starts the variant, waits until `sleep` runs somewhere in its tree, lets it
// settle, then sums the tree's resident memory.
async function measure(command, args, seconds) {
  const child = childProcess.spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const deadline = Date.now() + seconds * 1000;
  let infos = [];
  while (Date.now() < deadline) {
    infos = tree(child.pid).map(processInfo).filter(Boolean);
    if (infos.some((info) => info.exe === 'sleep')) break;
    await sleepFor(10);
  }
  // Past the exec, the dynamic loader still maps the program in; a moment
  // later the resident set is what it stays for the rest of the run.
  await sleepFor(Math.min(200, seconds * 250));
  infos = tree(child.pid).map(processInfo).filter(Boolean);
  const status = await exited;
  if (status !== 0 || unexpectedOutput(stderr) !== '') {
    throw new Error(`memory: ${command} ${args.join(' ')} ended with ${status}: ${stderr}`);
  }
  if (!infos.some((info) => info.exe === 'sleep')) {
    throw new Error(`memory: sleep never appeared in the tree of ${command} ${args.join(' ')}`);
  }
  return {
    rssKb: infos.reduce((sum, info) => sum + info.rssKb, 0),
    processes: infos.length,
    nodes: infos.filter((info) => info.exe.startsWith('node')).length,
  };
}

function variants(runtimes, seconds) {
  const sleepArgs = JSON.stringify(['sleep', String(seconds)]);
  const list = [{ key: 'floor', runtime: '—', label: '`sleep` started directly (floor)', command: 'sleep', args: [String(seconds)] }];
  for (const runtime of runtimes) {
    list.push({
      key: 'execvp',
      runtime: runtime.label,
      label: 'raw `execvp`',
      command: runtime.path,
      args: ['-e', `require(${JSON.stringify(paths.module)}).execvp('sleep', ${sleepArgs})`],
    });
    list.push({
      key: 'handoff',
      runtime: runtime.label,
      label: '`handoff()`',
      command: runtime.path,
      args: ['-e', `require(${JSON.stringify(paths.handoffModule)}).handoff('sleep', ${sleepArgs})`],
    });
    list.push({
      key: 'spawnSync',
      runtime: runtime.label,
      label: '`spawnSync` and wait',
      command: runtime.path,
      args: [
        '-e',
        `const r = require('node:child_process').spawnSync('sleep', [${JSON.stringify(String(seconds))}], { stdio: 'inherit' });` +
          ' process.exitCode = r.status ?? 1;',
      ],
    });
    if (runtime.hasExecve) {
      list.push({
        key: 'execve',
        runtime: runtime.label,
        label: '`process.execve`',
        command: runtime.path,
        args: ['-e', `process.execve('/bin/sleep', ${sleepArgs})`],
      });
    }
  }
  return list;
}

async function run({ runtimes, short, rounds }) {
  // The variants are watched at once from one event loop, whose scans of
  // /proc can hold a timer past the end of a shorter sleep on a busy machine.
  const seconds = short ? 1 : 2;
  const samples = short ? 1 : Math.max(3, Math.ceil(rounds / 2));
  const list = variants(runtimes, seconds);
  const taken = list.map(() => []);
  for (let i = 0; i < samples; ++i) {
    // The variants of one round run side by side: each tree is measured on
    // its own, and the round takes one sleep instead of one per variant.
    const round = await Promise.all(list.map((variant) => measure(variant.command, variant.args, seconds)));
    round.forEach((result, at) => taken[at].push(result));
  }
  const floorKb = median(taken[0].map((r) => r.rssKb));
  const results = list.map((variant, at) => ({
    runtime: variant.runtime,
    variant: variant.key,
    label: variant.label,
    rssKb: median(taken[at].map((r) => r.rssKb)),
    processes: Math.max(...taken[at].map((r) => r.processes)),
    nodes: Math.max(...taken[at].map((r) => r.nodes)),
  }));
  printTable(
    `Memory while \`sleep ${seconds}\` runs (median of ${samples} runs, resident set of the whole tree)`,
    ['runtime', 'variant', 'RSS (MiB)', 'vs floor', 'processes', 'Node processes'],
    results.map((r) => [
      r.runtime,
      r.label,
      formatNumber(r.rssKb / 1024, 1),
      ratio(r.rssKb, floorKb),
      String(r.processes),
      String(r.nodes),
    ]),
    ['Target: a hand-off leaves no Node process resident.'],
  );
  return { seconds, samples, results };
}

module.exports = { name: 'memory', title: 'Memory while the program runs', run, measure };
