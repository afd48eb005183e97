'use strict';

// doNotCloseOnExit per call: nanoseconds per call over a million calls,
// against the raw fcntl pair issued from C (the physical floor) and a
// do-nothing Node-API function (the floor of any native call). The C pair is
// timed twice: alone, and with idle threads beside it as Node always has
// (the kernel takes a reference on each descriptor lookup once another
// thread shares the descriptor table). Two more addon functions place the
// module between the floors: one that fetches an argument and reads it as a
// number, and one that adds the bare fcntl pair to that, the cheapest
// hand-written binding possible.

const fs = require('node:fs');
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

// --- in the child: one timed loop per function and round ---

function timeLoop(fn, fd, calls) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) fn(fd);
  return Number(process.hrtime.bigint() - start) / calls;
}

function measure({ calls, rounds }) {
  const { doNotCloseOnExit } = require(paths.module);
  const { noop, readInt32, rawPair } = require(paths.noopAddon);
  const fd = fs.openSync('/dev/null', 'r');
  const functions = { doNotCloseOnExit, noop, readInt32, rawPair };
  const samples = Object.fromEntries(Object.keys(functions).map((name) => [name, []]));
  for (const fn of Object.values(functions)) timeLoop(fn, fd, Math.ceil(calls / 10));
  for (let round = 0; round < rounds; ++round) {
    for (const [name, fn] of Object.entries(functions)) samples[name].push(timeLoop(fn, fd, calls));
  }
  fs.closeSync(fd);
  return samples;
}

// --- in the benchmark process ---

// Node runs its platform workers and libuv's threads beside the main one.
const idleThreads = 6;

async function run({ runtimes, short, rounds }) {
  const calls = short ? 10_000 : 1_000_000;
  const count = short ? 1 : rounds;
  const results = [];
  for (const runtime of runtimes) {
    const samples = measureInChild(runtime, __filename, { calls, rounds: count });
    const pair = [];
    const threadedPair = [];
    for (let i = 0; i < count; ++i) {
      pair.push(Number(runCommand(paths.fcntlPair, [String(calls)]).trim()));
      threadedPair.push(Number(runCommand(paths.fcntlPair, [String(calls), String(idleThreads)]).trim()));
    }
    const m = {
      doNotCloseOnExit: median(samples.doNotCloseOnExit),
      noop: median(samples.noop),
      readInt32: median(samples.readInt32),
      rawPair: median(samples.rawPair),
      fcntlPair: median(pair),
      threadedPair: median(threadedPair),
    };
    results.push({
      runtime: runtime.label,
      ...m,
      floorPlusCall: m.fcntlPair + m.noop,
      threadedFloorPlusCall: m.threadedPair + m.noop,
    });
  }
  const rows = [];
  for (const r of results) {
    const row = (what, ns) => [r.runtime, what, formatNumber(ns), ratio(ns, r.floorPlusCall), ratio(ns, r.threadedFloorPlusCall), ratio(ns, r.rawPair)];
    rows.push(row('raw `fcntl` pair in C, one thread', r.fcntlPair));
    rows.push(row(`raw \`fcntl\` pair in C, ${idleThreads} idle threads beside it`, r.threadedPair));
    rows.push(row('do-nothing Node-API function', r.noop));
    rows.push(row('Node-API function reading one number', r.readInt32));
    rows.push(row('floor + call: one-thread pair + do-nothing call', r.floorPlusCall));
    rows.push(row('floor + call: threaded pair + do-nothing call', r.threadedFloorPlusCall));
    rows.push(row('hand-written binding: read number, bare pair', r.rawPair));
    rows.push(row('**`doNotCloseOnExit(fd)`**', r.doNotCloseOnExit));
  }
  printTable(
    `doNotCloseOnExit per call (median of ${count} runs of ${calls.toLocaleString('en-US')} calls, ns per call)`,
    ['runtime', 'what', 'ns/call', 'vs floor + call (one thread)', 'vs floor + call (threaded)', 'vs hand-written binding'],
    rows,
    ['Target: doNotCloseOnExit within 1.15x of floor + call.'],
  );
  return { calls, runs: count, results };
}

if (require.main === module) {
  const request = childRequest();
  if (request) reply(measure(request));
}

module.exports = { name: 'fcntl', title: 'doNotCloseOnExit per call', run };
