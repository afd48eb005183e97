'use strict';

// Memory of an oversized argument list: the peak resident set a call adds
// over the memory the list's strings already take in JavaScript, divided by
// the list's size in bytes. The call holds its native texts until the
// system call, so one copy of the arguments (1.00x) is the least there is;
// the C floor (the same reads into one block, and the pointer vector) shows
// it measured the same way. Each figure comes from a fresh child: the list
// is built and settled, the peak is reset (clear_refs 5), the call is made
// once, and the peak is read (VmHWM). The program path does not exist, so
// the call fails at the open after all conversion is done, as it would
// with E2BIG from the kernel.

const { paths, run: runCommand, median, measureInChild, childRequest, reply, formatNumber, printTable } =
  require('./support/common.js');
const fs = require('node:fs');

const MIB = 2 ** 20;
const STRINGS = 8;

function statusKib(field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return Number(match[1]);
}

// --- in the child: one call on a list of STRINGS strings of `each` bytes ---

function measure({ kind, each }) {
  const list = Array.from({ length: STRINGS }, (_, i) =>
    Buffer.alloc(each, String.fromCharCode(97 + i)).toString('latin1'));
  const calls = {
    execvp: () => {
      const { execvp } = require(paths.module);
      return () => execvp(paths.missingProgram, list);
    },
    cFloor: () => {
      const { readArgs } = require(paths.cFloorAddon);
      return () => readArgs(paths.missingProgram, list);
    },
    execve: () => () => process.execve(paths.missingProgram, list),
  };
  const call = calls[kind]();
  globalThis.gc();
  const before = statusKib('VmRSS');
  fs.writeFileSync('/proc/self/clear_refs', '5');
  let outcome = 'returned';
  try {
    call();
  } catch (error) {
    outcome = error.code;
  }
  const peak = statusKib('VmHWM');
  return { outcome, addedBytes: (peak - before) * 1024 };
}

// --- in the benchmark process ---

async function run({ runtimes, short, rounds }) {
  const sizes = short ? [1 * MIB, 4 * MIB] : [8 * MIB, 32 * MIB, 64 * MIB];
  const count = short ? 1 : Math.max(3, Math.ceil(rounds / 2));
  const rows = [];
  for (const runtime of runtimes) {
    const kinds = [['execvp', '`execvp`', 'GenericFailure'], ['cFloor', 'C floor: the same reads into one block', undefined]];
    if (runtime.hasExecve && execveThrows(runtime)) kinds.push(['execve', '`process.execve`', 'ENOENT']);
    for (const [kind, label, expected] of kinds) {
      const perSize = {};
      for (const each of sizes) {
        const samples = [];
        for (let round = 0; round < count; ++round) {
          const { outcome, addedBytes } = measureInChild(
            runtime,
            __filename,
            { kind, each },
            ['--expose-gc', '--no-warnings'],
          );
          if (outcome !== (expected ?? 'returned')) {
            throw new Error(`oversized: ${kind} under ${runtime.label} gave ${outcome}`);
          }
          samples.push(addedBytes / (STRINGS * each));
        }
        perSize[each] = median(samples);
      }
      rows.push({ label: `${label}, ${runtime.label}`, kind, runtime: runtime.label, copies: perSize });
    }
  }
  printTable(
    `Peak memory of an oversized list (median of ${count} runs; peak resident set added by the call, over the list's size)`,
    ['what', ...sizes.map((each) => `${STRINGS} × ${each / MIB} MiB`)],
    rows.map((row) => [row.label, ...sizes.map((each) => `${formatNumber(row.copies[each], 2)}x`)]),
    ['Target: one copy of the arguments (1.00x), as the C floor.'],
  );
  return { strings: STRINGS, sizes, runs: count, rows };
}

function execveThrows(runtime) {
  const probe = `try { process.execve(${JSON.stringify(paths.missingProgram)}, ['x']); } catch { process.exit(0); }`;
  try {
    runCommand(runtime.path, ['--no-warnings', '-e', probe], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

if (require.main === module) {
  const request = childRequest();
  if (request) reply(measure(request));
}

module.exports = { name: 'oversized', title: 'Peak memory of an oversized list', run };
