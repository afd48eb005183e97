'use strict';

// Argument conversion by the shape of the texts: ns per argument for texts
// of 1, 15, 16, 100 and 10,240 bytes of UTF-8, ASCII and not, against the C
// floor (native/read_args_floor.c: the same Node-API reads into one packed
// block) timed in the same process. 15 and 16 bytes sit either side of
// std::string's inline buffer; 'é' is two bytes in UTF-8 and held by V8 as
// a one-byte (Latin-1) string, '日' three bytes and a two-byte string, and
// V8 converts each representation to UTF-8 by a path of its own.
//
// Every call is on a path with a slash that does not exist, so the exec
// fails at the open after all conversion is done and nothing is handed
// over: `execvp` throws, `handoff()` rejects (its checks, flush and block
// included), the floor returns. Node 26's process.execve throws alike and
// is timed beside them; Node 22 and 24 abort the process instead, so there
// it is left out.
//
// The child runs with an empty environment, so that handoff()'s block and
// process.execve's costs nothing here: the environment benchmark times that.

const os = require('node:os');
const {
  paths,
  median,
  measureInChild,
  childRequest,
  replyWhenDone,
  formatNumber,
  ratio,
  printTable,
} = require('./support/common.js');
const { goal } = require('./support/goals.js');

const LENGTHS = [1, 15, 16, 100, 10_240];
const { ENOENT } = os.constants.errno;

// Each kind: the characters a text is made of (64 of them, so that the
// first four characters can number 64^4 texts apart), the one it is filled
// with, and how V8 holds it (a Buffer in that encoding gives a flat string
// of that representation). A byte count that the characters cannot make up
// is completed with ASCII.
const KINDS = {
  ascii: {
    label: 'ASCII',
    alphabet: 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/',
    fill: 'a',
    utf8Bytes: 1,
    encoding: 'latin1',
  },
  latin1: {
    label: "'é' (2 B; V8 one-byte)",
    alphabet: String.fromCharCode(...Array.from({ length: 64 }, (_, i) => 0xc0 + i)),
    fill: 'é',
    utf8Bytes: 2,
    encoding: 'latin1',
  },
  twoByte: {
    label: "'日' (3 B; V8 two-byte)",
    alphabet: String.fromCharCode(...Array.from({ length: 64 }, (_, i) => 0x4e00 + i)),
    fill: '日',
    utf8Bytes: 3,
    encoding: 'utf16le',
  },
};

function cases(short) {
  const list = [];
  for (const [kind, { utf8Bytes }] of Object.entries(KINDS)) {
    for (const bytes of LENGTHS) {
      if (bytes < utf8Bytes) continue; // no such text
      const long = bytes > 100;
      list.push({ kind, bytes, count: short ? (long ? 5 : 200) : long ? 2_000 : 100_000 });
    }
  }
  return list;
}

// `count` distinct flat strings of `bytes` bytes of UTF-8 each.
function texts({ kind, bytes, count }) {
  const { alphabet, fill, utf8Bytes, encoding } = KINDS[kind];
  const characters = Math.floor(bytes / utf8Bytes);
  const template = Buffer.from(fill.repeat(characters) + 'a'.repeat(bytes - characters * utf8Bytes), encoding);
  const width = encoding === 'utf16le' ? 2 : 1;
  const numbered = Math.min(characters, 4);
  const list = new Array(count);
  for (let index = 0; index < count; ++index) {
    for (let digit = 0; digit < numbered; ++digit) {
      const code = alphabet.charCodeAt((index >> (6 * digit)) & 63);
      if (width === 2) template.writeUInt16LE(code, digit * 2);
      else template[digit] = code;
    }
    list[index] = template.toString(encoding);
  }
  if (Buffer.byteLength(list[0], 'utf8') !== bytes || Buffer.byteLength(list[count - 1], 'utf8') !== bytes) {
    throw new Error(`argument_texts: a ${kind} text is not ${bytes} bytes of UTF-8`);
  }
  return list;
}

// --- in the child: ns per argument, one call per sample ---

async function measure({ cases: list, rounds, execve }) {
  const { execvp } = require(paths.module);
  const { handoff } = require(paths.handoffModule);
  const { readArgs } = require(paths.cFloorAddon);
  const program = paths.missingProgram;
  const refused = (what, error) => new Error(`${what} did not fail as timed: ${error?.stack ?? error}`);
  const contenders = {
    floor: (args) => {
      if (readArgs(program, args) !== undefined) throw refused('the C floor', 'returned a value');
    },
    execvp: (args) => {
      try {
        execvp(program, args);
      } catch (error) {
        if (error.code === 'GenericFailure' && error.message.endsWith('ENOENT: No such file or directory')) return;
        throw refused('execvp', error);
      }
      throw refused('execvp', 'it returned');
    },
    handoff: async (args) => {
      try {
        await handoff(program, args);
      } catch (error) {
        if (error.code === 'ENOENT' && error.syscall === 'execve') return;
        throw refused('handoff()', error);
      }
      throw refused('handoff()', 'it resolved');
    },
    ...(execve
      ? {
          execve: (args) => {
            try {
              process.execve(program, args);
            } catch (error) {
              if (error.errno === ENOENT || error.errno === -ENOENT) return;
              throw refused('process.execve', error);
            }
            throw refused('process.execve', 'it returned');
          },
        }
      : {}),
  };
  const names = Object.keys(contenders);
  const samples = [];
  for (const shape of list) {
    const args = texts(shape);
    const taken = Object.fromEntries(names.map((name) => [name, []]));
    for (const name of names) for (let i = 0; i < 3; ++i) await contenders[name](args);
    for (let round = 0; round < rounds; ++round) {
      for (let at = 0; at < names.length; ++at) {
        const name = names[(at + round) % names.length];
        const start = process.hrtime.bigint();
        await contenders[name](args);
        taken[name].push(Number(process.hrtime.bigint() - start) / args.length);
      }
    }
    samples.push(taken);
  }
  return samples;
}

// --- in the benchmark process ---

async function run({ runtimes, short, rounds }) {
  const list = cases(short);
  const count = short ? 1 : Math.max(rounds * 2, 15);
  const rows = [];
  const goals = [];
  for (const runtime of runtimes) {
    const samples = measureInChild(runtime, __filename, { cases: list, rounds: count, execve: runtime.execveThrows }, [], {});
    list.forEach((shape, at) => {
      const perArgument = Object.fromEntries(Object.entries(samples[at]).map(([name, values]) => [name, median(values)]));
      rows.push({ runtime: runtime.label, ...shape, perArgument });
    });
    for (const bytes of LENGTHS) {
      const worst = rows
        .filter((row) => row.runtime === runtime.label && row.bytes === bytes)
        .map((row) => ({ row, value: row.perArgument.execvp / row.perArgument.floor }))
        .sort((a, b) => b.value - a.value)[0];
      goals.push(
        goal(
          `argument conversion, \`execvp\`, ${bytes.toLocaleString('en-US')} B texts (worst: ${KINDS[worst.row.kind].label})`,
          runtime.label,
          worst.value,
          1.05,
          '≤ 1.05x the C floor',
        ),
      );
    }
  }
  const withExecve = rows.some((row) => row.perArgument.execve !== undefined);
  printTable(
    `Argument conversion by text (median of ${count} interleaved calls; ns per argument)`,
    [
      'runtime',
      'text',
      'UTF-8 bytes',
      'arguments',
      'C floor',
      '`execvp`',
      'vs floor',
      '`handoff()`',
      'vs floor',
      ...(withExecve ? ['`process.execve`', '`execvp` vs it', 'floor vs it'] : []),
    ],
    rows.map((row) => {
      const { floor, execvp, handoff, execve } = row.perArgument;
      return [
        row.runtime,
        KINDS[row.kind].label,
        row.bytes.toLocaleString('en-US'),
        row.count.toLocaleString('en-US'),
        formatNumber(floor),
        formatNumber(execvp),
        ratio(execvp, floor),
        formatNumber(handoff),
        ratio(handoff, floor),
        ...(withExecve ? [formatNumber(execve), ratio(execvp, execve ?? null), ratio(floor, execve ?? null)] : []),
      ];
    }),
    [
      `Texts over 100 bytes are timed at ${list.find((shape) => shape.bytes > 100).count.toLocaleString('en-US')} arguments a call, ` +
        `the others at ${list[0].count.toLocaleString('en-US')}. Every call is on a missing path and checked to fail there ` +
        "(the floor's to return), after converting every argument; the child's environment is empty.",
      "`handoff()`'s figure is the whole call: its checks of each argument in JavaScript, the wait for the " +
        'streams, and the native call. `process.execve` is timed where it throws on failure (Node 26).',
    ],
  );
  return { cases: list, runs: count, rows, goals };
}

if (require.main === module) {
  const request = childRequest();
  if (request) replyWhenDone(measure(request));
}

module.exports = { name: 'texts', title: 'Argument conversion by text', run, texts };
