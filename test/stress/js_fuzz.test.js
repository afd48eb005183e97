'use strict';

// Generated hostile values fed to both functions, each seed in a child
// process of its own: no call crashes the process, and every throw is the
// very value the script threw, an Error whose `code` is a status name, or the
// engine's own error while turning a value into text. The seeds are the
// same on every run unless asked otherwise, and are printed; a failing seed
// is printed and replays with STRESS_SEED=<seed>.
//   node --test test/stress/js_fuzz.test.js            full: 32 seeds x 2000 calls
//   STRESS_SHORT=1 node --test test/stress/js_fuzz.test.js   CI: 8 x 400
//   STRESS_SEED=random ...                             fresh seeds from the clock
//   STRESS_SEED=<seed> ...                             that seed alone

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('../js/support/paths.js');

const short = Boolean(process.env.STRESS_SHORT);
function chooseSeeds(asked, count) {
  if (asked === undefined || asked === '' || asked === 'random') {
    const base = asked === 'random' ? Date.now() : 0x2545f491;
    return Array.from({ length: count }, (_, i) => (base + i * 7919) >>> 0);
  }
  if (!/^\d+$/.test(asked)) throw new Error(`STRESS_SEED must be a seed or "random", not ${JSON.stringify(asked)}`);
  return [Number(asked) >>> 0];
}
const seeds = chooseSeeds(process.env.STRESS_SEED, short ? 8 : 32);
const calls = Number(process.env.STRESS_CALLS || (short ? 400 : 2000));

const CHILD = `
  const [hostilePath, libraryPath, seed, calls, mode] = process.argv.slice(1);
  const { makeHostile, faultPlans, judge } = require(hostilePath);
  const api = require(libraryPath);
  const hostile = makeHostile(Number(seed), api);
  const faults = mode === 'faults';
  const nextPlan = faultPlans(Number(seed));
  // The module looks JSON.stringify up afresh for every description, so this
  // wrapper sees (and records) what the engine throws while stringifying.
  const stringify = JSON.stringify;
  JSON.stringify = function wrapped(...args) {
    try { return stringify.apply(this, args); } catch (error) { hostile.thrown.add(error); throw error; }
  };
  let threw = 0;
  for (let index = 0; index < Number(calls); index += 1) {
    const { name, args } = hostile.call();
    const plan = faults ? nextPlan() : '';
    let outcome;
    try {
      if (faults) api.faultInjection('arm', plan);
      outcome = { threw: false, value: api[name](...args) };
    } catch (error) {
      threw += 1;
      outcome = { threw: true, error };
    } finally {
      if (faults) api.faultInjection('arm', '');
    }
    const verdict = judge(outcome, hostile.thrown, { faults, plan });
    if (verdict !== null) {
      process.stdout.write(stringify({ failed: verdict, seed: Number(seed), index, name, plan }) + '\\n');
      process.exit(1);
    }
    hostile.thrown.clear();
  }
  process.stdout.write(stringify({ done: true, calls: Number(calls), threw }) + '\\n');
`;

function runSeed(seed, scratch, library, mode) {
  return new Promise((resolve) => {
    const child = spawn(
      process.execPath,
      ['-e', CHILD, require.resolve('./hostile.js'), library, String(seed), String(calls), mode],
      {
        // Nothing can be found on this PATH or under this directory, so no
        // generated name can start a program.
        cwd: scratch,
        env: { ...process.env, PATH: scratch },
        stdio: ['ignore', 'pipe', 'pipe'],
        timeout: 300_000,
      },
    );
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('close', (status, signal) => resolve({ seed, status, signal, stdout, stderr }));
  });
}

async function fuzz(t, library, mode) {
  t.diagnostic(`seeds ${seeds.join(' ')}, ${calls} calls each`);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-fuzz-'));
  try {
    const parallel = Math.max(1, Math.min(seeds.length, os.availableParallelism()));
    const queue = [...seeds];
    const results = [];
    await Promise.all(Array.from({ length: parallel }, async () => {
      while (queue.length > 0) results.push(await runSeed(queue.shift(), scratch, library, mode));
    }));
    for (const result of results) {
      const trace = `${mode} seed ${result.seed} (replay: STRESS_SEED=${result.seed})`;
      assert.equal(result.signal, null, `${trace}: killed by ${result.signal}\n${result.stderr.slice(-4000)}`);
      const last = result.stdout.trim().split('\n').pop() || '{}';
      const report = JSON.parse(last);
      assert.equal(report.failed, undefined, `${trace}: ${last}`);
      assert.equal(result.status, 0, `${trace}: exit ${result.status}\n${result.stderr.slice(-4000)}`);
      assert.deepEqual({ done: report.done, calls: report.calls }, { done: true, calls }, `${trace}: ${last}`);
      assert.ok(report.threw > 0, `${trace}: no call threw, so nothing hostile ran`);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

test('hostile values never crash a call and every throw is accounted for', { timeout: 1_200_000 }, async (t) => {
  await fuzz(t, paths.shipped, 'plain');
});

// The same values with random Node-API failures injected into each call:
// every failure path of the binding runs with hostile input.
test('hostile values under injected Node-API failures (fault build)', { timeout: 1_200_000 }, async (t) => {
  await fuzz(t, paths.fault, 'faults');
});
