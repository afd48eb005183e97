'use strict';

// handoff() from several threads at once: one hand-over at a time in the
// process, held through the exec, and nothing process-wide that another
// thread could fall into meanwhile. STRESS_SHORT=1 runs fewer rounds.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('../js/support/paths.js');

const { root } = paths;
const fixture = path.join(__dirname, 'fixtures', 'concurrent_handovers.js');
const SHORT = process.env.STRESS_SHORT === '1';

function scratch(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-concurrent-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function run(plan, { shell } = {}) {
  const args = [fixture, JSON.stringify(plan)];
  const command = shell
    ? ['bash', ['-c', `"$@" ${shell}`, 'bash', process.execPath, ...args]]
    : [process.execPath, args];
  const result = spawnSync(command[0], command[1], { cwd: root, encoding: 'utf8', timeout: 120_000 });
  if (result.error) throw result.error;
  return result;
}

test('workers failing hand-overs at once, each with its own cwd and keepFds, leave the state as it was', (t) => {
  const dir = scratch(t);
  const rows = SHORT ? [{ workers: 4, calls: 50 }] : [{ workers: 2, calls: 200 }, { workers: 8, calls: 100 }];
  for (const { workers, calls } of rows) {
    const trace = `${workers} workers x ${calls} calls`;
    const result = run({ mode: 'failing', workers, calls, dir });
    assert.equal(result.stderr, '', trace);
    assert.equal(result.status, 0, trace);
    const { before, after } = JSON.parse(result.stdout);
    assert.deepEqual(after, before, trace);
  }
});

test('one worker hands over while others fail in a loop: its program gets its own cwd, its own descriptor and open stdio', (t) => {
  const dir = scratch(t);
  const rounds = SHORT ? 10 : 40;
  // What any program started from here inherits besides 0, 1 and 2 (the
  // test's own parent may pass descriptors on).
  const passedOn = Object.keys(JSON.parse(spawnSync(paths.execProbe, [], { encoding: 'utf8' }).stdout).fds);
  for (let round = 0; round < rounds; round += 1) {
    const result = run({ mode: 'one-wins', workers: 4, dir, probe: paths.execProbe });
    const trace = `round ${round}: ${result.stderr}`;
    assert.equal(result.stderr, '', trace);
    assert.equal(result.status, 0, trace);
    const probe = JSON.parse(result.stdout);
    const kept = probe.argv[1];
    assert.equal(probe.cwd, path.join(dir, 'w0'), `${trace}: working directory`);
    // 0, 1, 2 and the winner's own; the others' stayed close-on-exec.
    assert.deepEqual(Object.keys(probe.fds).sort(), [...passedOn, kept].sort(), `${trace}: descriptors`);
    assert.equal(probe.fds[kept], path.join(dir, 'kept-0'), `${trace}: the kept descriptor`);
  }
});

test('a worker retrying a failing hand-over does not expose the main thread to SIGPIPE', (t) => {
  const dir = scratch(t);
  const result = run({ mode: 'pipe', workers: 1, calls: SHORT ? 500 : 2000, dir }, { shell: '| true' });
  assert.equal(result.status, 0, `status; stderr ${result.stderr}`);
  const broken = Number(/^EPIPE (\d+)$/m.exec(result.stderr)?.[1]);
  assert.ok(broken > 0, `writes failed with EPIPE: ${result.stderr}`);
});
