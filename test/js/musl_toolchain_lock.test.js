'use strict';

// Two builds of the musl toolchain into one cache: the second waits for the
// first's lock, then takes the first's result instead of removing and
// building the tree again. The first build here is a stand-in that holds the
// lock and writes the tree's stamp when told to; the second is the script.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const script = path.join(__dirname, '..', '..', 'scripts', 'musl-toolchain.js');

// The pids of running flock processes whose arguments include every word.
function flockProcesses(...words) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let args;
    try {
      args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue; // gone since the listing
    }
    if (path.basename(args[0]) === 'flock' && words.every((word) => args.includes(word))) found.push(pid);
  }
  return found;
}

async function until(condition, what) {
  const deadline = Date.now() + 30_000;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const cache = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-toolchain-lock-'));
const env = { ...process.env, XDG_CACHE_HOME: cache };
const where = spawnSync(process.execPath, [script, '--prefix', 'x64'], { encoding: 'utf8', env });

test('a second toolchain build into one cache waits for the first and uses what it built', {
  skip: where.status === 0 ? false : `the toolchain's inputs are not installed: ${where.stderr.trim()}`,
}, async (t) => {
  t.after(() => fs.rmSync(cache, { recursive: true, force: true }));
  const prefix = where.stdout.trim();
  const lock = `${prefix}.lock`;
  const held = path.join(cache, 'held');
  const go = path.join(cache, 'go');
  fs.mkdirSync(path.dirname(lock), { recursive: true });
  const first = spawn('flock', [lock, 'sh', '-c',
    ': > "$1"; while [ ! -e "$2" ]; do sleep 0.02; done; mkdir -p "$3" && echo "{}" > "$3/.complete"',
    'first', held, go, prefix], { stdio: 'ignore' });
  const firstDone = new Promise((resolve) => first.on('exit', resolve));
  await until(() => fs.existsSync(held), 'the first build to take the lock');

  const second = spawn(process.execPath, [script, 'x64'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  second.stdout.on('data', (chunk) => { output += chunk; });
  second.stderr.on('data', (chunk) => { output += chunk; });
  const secondDone = new Promise((resolve) => second.on('exit', (code) => resolve(code)));
  // Its flock starts only after it found no stamp: from then on it can
  // only wait for the lock.
  await until(() => flockProcesses('-E', lock).length > 0, 'the second build to wait for the lock');
  assert.equal(fs.existsSync(path.join(prefix, '.complete')), false);
  fs.writeFileSync(go, '');

  assert.equal(await firstDone, 0);
  assert.equal(await secondDone, 0, output);
  assert.match(output, /^musl toolchain: x86_64-linux-musl was built while this build waited: /m);
  assert.deepEqual(fs.readdirSync(prefix), ['.complete'], 'the tree the first build left, untouched');
});
