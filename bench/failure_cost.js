'use strict';

// Failure cost: microseconds per thrown and caught error, so that a
// regression on an error path shows. Against what JavaScript itself pays to
// throw an Error with the same message (creating it captures a stack trace,
// as Node-API's error creation does) and, for the describe-the-value
// failure, to JSON.stringify the value as well.

const {
  paths,
  median,
  measureInChild,
  childRequest,
  reply,
  formatNumber,
  ratio,
  printTable,
} = require('./support/common.js');

// An object whose JSON form is about 30 kB: the failure reason carries it.
function largeObject() {
  const object = {};
  for (let i = 0; i < 1000; ++i) object[`key${String(i).padStart(4, '0')}`] = `value-${i}-${'x'.repeat(10)}`;
  return object;
}

// --- in the child ---

function cases() {
  const { execvp, doNotCloseOnExit } = require(paths.module);
  const object = largeObject();
  const json = JSON.stringify(object);
  const describeMessage = 'Failed to convert JavaScript value `Object ' + json + '` into native type `std::string`';
  return [
    {
      key: 'ebadf',
      label: '`doNotCloseOnExit(-1)`: EBADF',
      call: () => doNotCloseOnExit(-1),
      code: 'GenericFailure',
      message: 'fcntl failed with code EBADF: Bad file number',
      baseline: () => {
        throw new Error('fcntl failed with code EBADF: Bad file number');
      },
    },
    {
      key: 'enoent',
      label: '`execvp` of a missing path: ENOENT',
      call: () => execvp(paths.missingProgram, ['program']),
      code: 'GenericFailure',
      message: 'execvp failed with code ENOENT: No such file or directory',
      baseline: () => {
        throw new Error('execvp failed with code ENOENT: No such file or directory');
      },
    },
    {
      key: 'describe',
      label: `\`execvp\` of an object: StringExpected, ${Math.round(json.length / 1000)} kB of JSON in the message`,
      call: () => execvp(object, []),
      code: 'StringExpected',
      message: describeMessage,
      baseline: () => {
        throw new Error('Failed to convert JavaScript value `Object ' + JSON.stringify(object) + '` into native type `std::string`');
      },
      heavy: true,
    },
  ];
}

function timeThrows(fn, calls, expected) {
  let caught = 0;
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) {
    try {
      fn();
    } catch (error) {
      caught += 1;
      if (expected && i === 0 && (error.code !== expected.code || error.message !== expected.message)) {
        throw new Error(`failure_cost: unexpected ${error.code}: ${error.message.slice(0, 200)}`);
      }
    }
  }
  const ns = Number(process.hrtime.bigint() - start);
  if (caught !== calls) throw new Error(`failure_cost: only ${caught} of ${calls} calls threw`);
  return ns / calls / 1e3;
}

function measure({ calls, rounds }) {
  const samples = {};
  for (const item of cases()) {
    const count = item.heavy ? Math.ceil(calls / 10) : calls;
    timeThrows(item.call, Math.ceil(count / 10), item);
    timeThrows(item.baseline, Math.ceil(count / 10), null);
    samples[item.key] = { label: item.label, module: [], baseline: [] };
    for (let round = 0; round < rounds; ++round) {
      samples[item.key].module.push(timeThrows(item.call, count, item));
      samples[item.key].baseline.push(timeThrows(item.baseline, count, null));
    }
  }
  return samples;
}

// --- in the benchmark process ---

async function run({ runtimes, short, rounds }) {
  const calls = short ? 200 : 100_000;
  const count = short ? 1 : rounds;
  const results = [];
  for (const runtime of runtimes) {
    const samples = measureInChild(runtime, __filename, { calls, rounds: count });
    for (const [key, s] of Object.entries(samples)) {
      results.push({ runtime: runtime.label, key, label: s.label, us: median(s.module), baselineUs: median(s.baseline) });
    }
  }
  printTable(
    `Failure cost (median of ${count} runs, µs per thrown and caught error)`,
    ['runtime', 'failure', 'µs', 'JS `throw new Error` of the same message', 'vs JS'],
    results.map((r) => [r.runtime, r.label, formatNumber(r.us, 2), formatNumber(r.baselineUs, 2), ratio(r.us, r.baselineUs)]),
    ['The JS figure of the describe row includes its own JSON.stringify of the value.'],
  );
  return { calls, runs: count, results };
}

if (require.main === module) {
  const request = childRequest();
  if (request) reply(measure(request));
}

module.exports = { name: 'failure', title: 'Failure cost', run };
