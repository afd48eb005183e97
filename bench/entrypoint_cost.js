'use strict';

// The cost of the entrypoint options umask, rlimits, stdio past 2 and
// capabilities, per handoff() that fails, against a plain handoff() of the
// same program in the same process, as user_cost.js measures `user`. Two
// failures: a program missing from PATH (ENOENT), where each option's
// checks have run and nothing has changed; and a program that is there but
// not executable (EACCES), where the reversible steps also ran before the
// execve and were put back. Capabilities have only the first: past a
// shrunk bounding set a failed exec ends the process. Run as root, the
// capabilities row passes its checks; run as another user it stops at
// EPERM, which the table says.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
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

// `descriptor`: one open in the child, placed at a number past 2.
function variants(descriptor) {
  return [
    { key: 'plain', label: 'plain `handoff()`', options: {} },
    { key: 'umask', label: '`umask: 0o027`', options: { umask: 0o027 } },
    { key: 'rlimits', label: '`rlimits: { nofile: { soft: 1024 } }`', options: { rlimits: { nofile: { soft: 1024 } } } },
    { key: 'rlimits3', label: '`rlimits` of nofile, core and stack', options: { rlimits: { nofile: { soft: 1024 }, core: { soft: 0 }, stack: { soft: 8_388_608 } } } },
    { key: 'stdio', label: '`stdio` with a descriptor at 3', options: { stdio: ['inherit', 'inherit', 'inherit', descriptor] } },
    { key: 'capabilities', label: "`capabilities: ['net_bind_service']`", options: { capabilities: ['net_bind_service'] }, missingOnly: true },
  ];
}

// --- in the child ---

async function measure({ calls, rounds }) {
  const { handoff } = require(paths.handoffModule);
  const root = process.getuid() === 0;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-bench-'));
  const notExecutable = path.join(dir, 'not-executable');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n', { mode: 0o644 });
  const descriptor = fs.openSync(notExecutable, 'r');
  const cases = [];
  for (const { key, label, options, missingOnly } of variants(descriptor)) {
    const missing = key === 'capabilities' && !root ? 'EPERM' : 'ENOENT';
    cases.push({ key: `${key}:missing`, label, outcome: missing, file: MISSING, options: { env: ENV, ...options } });
    if (!missingOnly) cases.push({ key: `${key}:found`, label, outcome: 'EACCES', file: notExecutable, options: { env: ENV, ...options } });
  }
  const samples = {};
  for (const { key, label, outcome, file, options } of cases) {
    await timeFailingHandoffs(handoff, file, options, Math.ceil(calls / 10), outcome);
    samples[key] = { label, outcome, us: [] };
  }
  // Interleaved: each round runs every case once, so that noise from other
  // work on the machine falls on all of them alike.
  for (let round = 0; round < rounds; ++round) {
    for (const { key, outcome, file, options } of cases) {
      samples[key].us.push(await timeFailingHandoffs(handoff, file, options, calls, outcome));
    }
  }
  fs.closeSync(descriptor);
  fs.rmSync(dir, { recursive: true, force: true });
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
    for (const [key, s] of Object.entries(samples)) {
      const plain = median(samples[`plain:${key.split(':')[1]}`].us);
      results.push({ runtime: runtime.label, key, label: s.label, outcome: s.outcome, us: median(s.us), plainUs: plain });
    }
  }
  printTable(
    `Cost of umask, rlimits, stdio past 2 and capabilities (median of ${count} runs, µs per handoff() that fails)`,
    ['runtime', 'call', 'outcome', 'µs', 'plain handoff()', 'vs plain'],
    results.map((r) => [r.runtime, r.label, r.outcome, formatNumber(r.us, 1), formatNumber(r.plainUs, 1), ratio(r.us, r.plainUs)]),
    [
      `ENOENT: the program is missing from the ${ENV.PATH.split(':').length} entries of ${ENV.PATH}; the option's checks ran, nothing changed.`,
      'EACCES: the program is there and not executable; the option was applied before the execve and put back after it.',
      asRoot ? 'As root: the capabilities row includes reading the thread\'s sets and the bounding set.' : 'Not run as root: the capabilities row stops at EPERM.',
    ],
  );
  return { calls, runs: count, root: asRoot, results };
}

if (require.main === module) {
  const request = childRequest();
  if (request) replyWhenDone(measure(request));
}

module.exports = { name: 'entrypoint', title: 'Cost of umask, rlimits, stdio past 2 and capabilities', run };
