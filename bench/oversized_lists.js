'use strict';

// Memory of an oversized argument list: the peak resident set a call adds
// over what the list's strings already take in JavaScript, over the list's
// size in bytes of UTF-8 (the input). Two shapes: a few huge texts (each
// past the kernel's 128 KiB for one argument) and a million texts of 100
// bytes (the whole past the kernel's limit for the list), so that both the
// bytes and the bookkeeping of each text show.
//
// Each figure comes from a fresh child: the list is built and settled, the
// peak is reset (clear_refs 5), the call is made once and the peak is read
// (VmHWM). The program is /bin/true, so every exec fails with E2BIG from
// the kernel after all conversion is done, as a user's oversized call does:
// `execvp` throws, `handoff()` rejects, Node 26's process.execve throws. The
// C floor (the same reads into one block, and the pointer vector) returns
// instead; what it adds is the least there is: one copy of the texts.

const fs = require('node:fs');
const os = require('node:os');
const {
  paths,
  median,
  measureInChild,
  childRequest,
  replyWhenDone,
  formatNumber,
  printTable,
} = require('./support/common.js');
const { goal } = require('./support/goals.js');
const { texts } = require('./argument_texts.js');

const MIB = 2 ** 20;
const PROGRAM = '/bin/true';
const { E2BIG } = os.constants.errno;

function shapes(short) {
  const huge = (each) => ({ strings: 8, each, label: `8 × ${each / MIB} MiB` });
  const many = (strings) => ({ strings, each: 100, label: `${strings.toLocaleString('en-US')} × 100 B` });
  return short ? [huge(MIB), huge(4 * MIB), many(100_000)] : [huge(8 * MIB), huge(32 * MIB), huge(64 * MIB), many(1_000_000)];
}

function statusKib(field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return Number(match[1]);
}

// --- in the child: one call on one list ---

function list({ strings, each }) {
  if (each === 100) return texts({ kind: 'ascii', bytes: each, count: strings });
  return Array.from({ length: strings }, (_, i) => Buffer.alloc(each, String.fromCharCode(97 + i)).toString('latin1'));
}

// What the call did: E2BIG from the exec, or the floor's return.
function outcomeOf(error) {
  return error.errno === E2BIG || error.errno === -E2BIG || error.message.endsWith('E2BIG: Argument list too long')
    ? 'E2BIG'
    : `${error.code}: ${error.message}`;
}

async function measure({ kind, shape }) {
  const args = list(shape);
  const calls = {
    execvp: () => {
      const { execvp } = require(paths.module);
      return () => execvp(PROGRAM, args);
    },
    handoff: () => {
      const { handoff } = require(paths.handoffModule);
      return () => handoff(PROGRAM, args);
    },
    cFloor: () => {
      const { readArgs } = require(paths.cFloorAddon);
      return () => readArgs(PROGRAM, args);
    },
    execve: () => () => process.execve(PROGRAM, args),
  };
  const call = calls[kind]();
  globalThis.gc();
  const before = statusKib('VmRSS');
  fs.writeFileSync('/proc/self/clear_refs', '5');
  let outcome = 'returned';
  try {
    await call();
  } catch (error) {
    outcome = outcomeOf(error);
  }
  const peak = statusKib('VmHWM');
  return { outcome, addedBytes: (peak - before) * 1024 };
}

// --- in the benchmark process ---

async function run({ runtimes, short, rounds }) {
  const list = shapes(short);
  const count = short ? 1 : Math.max(3, Math.ceil(rounds / 2));
  const rows = [];
  const goals = [];
  for (const runtime of runtimes) {
    const kinds = [
      ['cFloor', 'C floor: the same reads into one block', 'returned'],
      ['execvp', '`execvp`', 'E2BIG'],
      ['handoff', '`handoff()`', 'E2BIG'],
    ];
    if (runtime.execveThrows) kinds.push(['execve', '`process.execve`', 'E2BIG']);
    for (const [kind, label, expected] of kinds) {
      const copies = list.map((shape) => {
        const samples = [];
        for (let round = 0; round < count; ++round) {
          const { outcome, addedBytes } = measureInChild(runtime, __filename, { kind, shape }, ['--expose-gc', '--no-warnings']);
          if (outcome !== expected) throw new Error(`oversized: ${kind} under ${runtime.label} on ${shape.label} gave ${outcome}`);
          samples.push(addedBytes / (shape.strings * shape.each));
        }
        return median(samples);
      });
      rows.push({ label: `${label}, ${runtime.label}`, kind, runtime: runtime.label, copies });
    }
    const floor = rows.find((row) => row.runtime === runtime.label && row.kind === 'cFloor');
    for (const kind of ['execvp', 'handoff']) {
      const row = rows.find((other) => other.runtime === runtime.label && other.kind === kind);
      const excess = row.copies.map((copies, at) => copies - floor.copies[at]);
      const worst = excess.indexOf(Math.max(...excess));
      goals.push(
        goal(
          `peak memory of an oversized list, ${kind === 'execvp' ? '`execvp`' : '`handoff()`'} (worst: ${list[worst].label})`,
          runtime.label,
          excess[worst],
          0.05,
          "≤ the C floor's + 0.05x of the input",
          'input',
        ),
      );
    }
  }
  printTable(
    `Peak memory of an oversized list (median of ${count} runs; peak resident set added by the call, over the input)`,
    ['what', ...list.map((shape) => shape.label)],
    rows.map((row) => [row.label, ...row.copies.map((copies) => `${formatNumber(copies, 2)}x`)]),
    [
      'The input is the texts in UTF-8. Every exec is checked to fail with E2BIG, and the floor to return. Below 1.00x ' +
        'the allocator hands out memory the process already had (freed buffers of building the list).',
    ],
  );
  return { shapes: list, runs: count, rows, goals };
}

if (require.main === module) {
  const request = childRequest();
  if (request) replyWhenDone(measure(request));
}

module.exports = { name: 'oversized', title: 'Peak memory of an oversized list', run };
