'use strict';

// The cost of handoff()'s `user`: the user and group lookups and the checks
// it adds before anything changes (the capabilities, the program's execute
// permission along PATH), against a plain handoff() of the same program, in
// the same process. A start that succeeds ends the process, and one that
// fails after the ids changed ends it too, so each call here fails where
// every check has run and nothing has changed: a program that is not along
// PATH (ENOENT). Run as root, the call with `user` passes the capability
// check and searches PATH with the user's rights; run as another user it
// stops at EPERM after the lookups, which the table says.

const {
  paths,
  median,
  measureInChild,
  childRequest,
  replyWhenDone,
  formatNumber,
  ratio,
  printTable,
  timeFailingHandoffs,
} = require('./support/common.js');

const MISSING = 'exec-handoff-bench-missing';
// The PATH of a Debian container, each entry searched on the way to ENOENT.
const ENV = { PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' };

function variants() {
  return [
    { key: 'plain', label: 'plain `handoff()`', options: { env: ENV } },
    { key: 'name', label: "`user: 'root'` (user and group database, getgrouplist)", options: { env: ENV, user: 'root' } },
    { key: 'group', label: "`user: 'root:root'` (user and group by name)", options: { env: ENV, user: 'root:root' } },
    { key: 'numeric', label: "`user: '0:0'` (uid looked up for HOME)", options: { env: ENV, user: '0:0' } },
  ];
}

// --- in the child ---

async function measure({ calls, rounds }) {
  const { handoff } = require(paths.handoffModule);
  const root = process.getuid() === 0;
  const samples = {};
  for (const { key, label, options } of variants()) {
    const expected = key === 'plain' || root ? 'ENOENT' : 'EPERM';
    await timeFailingHandoffs(handoff, MISSING, options, Math.ceil(calls / 10), expected);
    samples[key] = { label, expected, us: [] };
  }
  for (let round = 0; round < rounds; ++round) {
    for (const { key, options } of variants()) {
      samples[key].us.push(await timeFailingHandoffs(handoff, MISSING, options, calls, samples[key].expected));
    }
  }
  return { root, samples };
}

// --- in the benchmark process ---

async function run({ runtimes, short, rounds }) {
  const calls = short ? 20 : 5000;
  const count = short ? 1 : rounds;
  const results = [];
  let asRoot = true;
  for (const runtime of runtimes) {
    const { root, samples } = measureInChild(runtime, __filename, { calls, rounds: count });
    asRoot &&= root;
    const plain = median(samples.plain.us);
    for (const [key, s] of Object.entries(samples)) {
      results.push({ runtime: runtime.label, key, label: s.label, outcome: s.expected, us: median(s.us), plainUs: plain });
    }
  }
  printTable(
    `Cost of \`user\` (median of ${count} runs, µs per handoff() that fails before anything changes)`,
    ['runtime', 'call', 'outcome', 'µs', 'plain handoff()', 'vs plain'],
    results.map((r) => [r.runtime, r.label, r.outcome, formatNumber(r.us, 1), formatNumber(r.plainUs, 1), ratio(r.us, r.plainUs)]),
    [
      `Each call searches the ${ENV.PATH.split(':').length} entries of ${ENV.PATH} for a missing program.`,
      asRoot
        ? 'As root: the rows with `user` include the lookups, the capability check and the PATH search by the user\'s rights.'
        : 'Not run as root: the rows with `user` stop at EPERM after the lookups and the capability check, before any PATH search.',
    ],
  );
  return { calls, runs: count, root: asRoot, results };
}

if (require.main === module) {
  const request = childRequest();
  if (request) replyWhenDone(measure(request));
}

module.exports = { name: 'user', title: 'Cost of user', run };
