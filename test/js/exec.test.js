'use strict';

// execvp that succeeds: each case runs in a child Node process that hands
// itself to exec_probe, which reports its pid, argument vector and open
// descriptors as JSON on descriptor 1.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { spawnSync } = require('node:child_process');
const { runNode } = require('./support/child.js');

const PROBE = JSON.stringify(paths.execProbe);

// Runs `body` in a child that has kept descriptor 1 for the probe. A Node
// process that reaches its normal end was not replaced: it says so on
// stderr and exits with 3.
function execInChild(body, { env, trace }) {
  const result = runNode(`
    process.on('exit', () => {
      process.stderr.write('still running after execvp');
      process.exitCode = 3;
    });
    const { execvp, doNotCloseOnExit } = require(paths.shipped);
    doNotCloseOnExit(1);
    ${body}
  `, { env });
  assert.equal(result.stderr, '', `${trace}: stderr`);
  assert.equal(result.status, 0, `${trace}: exit status of the probe`);
  const lines = result.stdout.split('\n');
  assert.deepEqual(lines.slice(1), [''], `${trace}: one line of output, the probe's`);
  return { probe: JSON.parse(lines[0]), pid: result.pid };
}

// Linux 5.18 and later hand a program started with an empty argument
// vector one empty string as argv[0]; earlier kernels hand it none.
function emptyVectorArgv() {
  const [major, minor] = os.release().split('.').map(Number);
  return major > 5 || (major === 5 && minor >= 18) ? [''] : [];
}

test('the process becomes the program, same pid, with exactly the given argument vector', () => {
  const rows = [
    { trace: 'conventional name first', args: ['exec_probe', '-l'] },
    { trace: 'no name put in front', args: ['-l'] },
    { trace: 'argv[0] unrelated to the file', args: ['not-the-probe', 'x'] },
    { trace: 'empty entries', args: ['', 'a', '', ''] },
    { trace: 'unicode', args: ['é', 'Ünïcödé', '→', '😀', '中文', '\u{10FFFF}'] },
    { trace: 'blanks, quotes and control characters kept as they are', args: [' a b ', '"q"', '\\', 'tab\there', 'new\nline', '$HOME', '*'] },
    { trace: 'a long entry', args: ['x'.repeat(100_000)] },
    { trace: 'many entries', args: Array.from({ length: 2000 }, (_, i) => `arg${i}`) },
    { trace: 'empty list', args: [], argv: emptyVectorArgv() },
  ];
  for (const { trace, args, argv = args } of rows) {
    const { probe, pid } = execInChild(`execvp(${PROBE}, ${JSON.stringify(args)});`, { trace });
    assert.equal(probe.pid, pid, `${trace}: same pid as the Node child`);
    assert.equal(probe.argc, argv.length, `${trace}: argc`);
    assert.deepEqual(probe.argv, argv, `${trace}: argv`);
  }
});

test('a name without a slash is found along PATH', () => {
  const probeDir = path.dirname(paths.execProbe);
  const rows = [
    { trace: 'the only directory', path: probeDir },
    { trace: 'after directories that do not exist or lack it', path: `/nonexistent:${os.tmpdir()}:${probeDir}` },
  ];
  for (const { trace, path: searchPath } of rows) {
    const { probe, pid } = execInChild(
      "execvp('exec_probe', ['exec_probe', 'found']);",
      { env: { PATH: searchPath }, trace },
    );
    assert.equal(probe.pid, pid, `${trace}: same pid`);
    assert.deepEqual(probe.argv, ['exec_probe', 'found'], `${trace}: argv`);
  }
});

test('a file name in Unicode reaches the system call intact', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const name = 'prøbe → 😀';
  fs.symlinkSync(paths.execProbe, path.join(dir, name));
  const rows = [
    { trace: 'slash path', file: path.join(dir, name) },
    { trace: 'along PATH', file: name, env: { PATH: dir } },
  ];
  for (const { trace, file, env } of rows) {
    const { probe } = execInChild(`execvp(${JSON.stringify(file)}, [${JSON.stringify(name)}]);`, { env, trace });
    assert.deepEqual(probe.argv, [name], trace);
  }
});

test('a worker thread replaces the whole process', () => {
  const { probe, pid } = execInChild(`
    const { Worker } = require('node:worker_threads');
    new Worker(
      'const { execvp } = require(' + JSON.stringify(paths.shipped) + ');' +
      'execvp(' + JSON.stringify(paths.execProbe) + ', ["from", "worker"]);',
      { eval: true },
    ).on('error', (error) => { process.stderr.write(String(error)); });
  `, { trace: 'worker' });
  assert.equal(probe.pid, pid, 'same pid as the Node child');
  assert.deepEqual(probe.argv, ['from', 'worker']);
});

test('descriptors kept with doNotCloseOnExit stay open, the others close', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const keptFile = path.join(dir, 'kept');
  const lostFile = path.join(dir, 'lost');
  fs.writeFileSync(keptFile, '');
  fs.writeFileSync(lostFile, '');

  // The child lists the descriptors without close-on-exec right before the
  // exec: exactly those must reach the program, whatever it inherited from
  // its own parent.
  const { probe } = execInChild(`
    const fs = require('node:fs');
    const kept = fs.openSync(${JSON.stringify(keptFile)}, 'r');
    const lost = fs.openSync(${JSON.stringify(lostFile)}, 'r');
    const { closeOnExec } = require(${JSON.stringify(require.resolve('./support/descriptors.js'))});
    doNotCloseOnExit(kept);
    const survivors = fs.readdirSync('/proc/self/fd').filter((fd) => {
      try {
        return !closeOnExec(fd);
      } catch { return false; }
    });
    execvp(${PROBE}, [JSON.stringify({ kept, lost, survivors })]);
  `, { trace: 'descriptors' });
  const { kept, lost, survivors } = JSON.parse(probe.argv[0]);
  assert.equal(probe.fds[kept], keptFile, 'the kept descriptor, same number, same file');
  assert.equal(Object.hasOwn(probe.fds, String(lost)), false, 'the other file closed');
  assert.equal(probe.fds[1] !== undefined, true, 'descriptor 1, kept for the output');
  for (const fd of ['0', '2']) {
    assert.equal(Object.hasOwn(probe.fds, fd), false, `descriptor ${fd}: closed, as Node marks it`);
  }
  assert.deepEqual(Object.keys(probe.fds).sort(), [...survivors].sort(), 'exactly the descriptors without close-on-exec');
});

test('the examples hand the process to ls -l with stdout kept', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const name of ['a.txt', 'b dir']) fs.writeFileSync(path.join(dir, name), name);
  for (const [example, extra] of [['ls.js', []], ['launch.mjs', []], ['launch.mjs', ['-a', 'b dir']]]) {
    const trace = [example, ...extra].join(' ');
    const started = spawnSync(process.execPath, [path.join(paths.root, 'examples', example), ...extra], {
      cwd: dir,
      encoding: 'utf8',
    });
    const direct = spawnSync('ls', ['-l', ...extra], { cwd: dir, encoding: 'utf8' });
    assert.equal(started.stderr, '', trace);
    assert.equal(started.status, 0, trace);
    assert.equal(started.stdout, direct.stdout, trace);
    // With arguments, ls lists the one file it was given.
    assert.match(started.stdout, extra.length === 0 ? /a\.txt\n.*b dir\n$/s : /^-[^\n]* b dir\n$/, trace);
  }
});

test('a script without #! gets a long list, from the main thread and from a worker with a 1 MiB stack', (t) => {
  // The C library runs such a file through /bin/sh and copies the whole
  // vector onto the stack first: 150,000 pointers are more than a 1 MiB
  // stack holds.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-script-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const script = path.join(dir, 'count-args');
  fs.writeFileSync(script, 'eval "last=\\${$#}"\necho "$0 $# $1 $last"\n', { mode: 0o755 });
  const count = 150_000;
  const rows = [
    { trace: 'worker with a 1 MiB stack, long list', worker: true, count },
    { trace: 'main thread, long list', worker: false, count },
    { trace: 'worker with a 1 MiB stack, short list', worker: true, count: 3 },
  ];
  for (const { trace, worker, count: size } of rows) {
    const call = `require(${JSON.stringify(paths.shipped)}).execvp(${JSON.stringify(script)}, ` +
      `['s', ...Array(${size - 2}).fill('a'), 'z'])`;
    const result = runNode(`
      const { doNotCloseOnExit } = require(paths.shipped);
      doNotCloseOnExit(1);
      ${worker ? `
        const { Worker } = require('node:worker_threads');
        new Worker(${JSON.stringify(call)}, { eval: true, resourceLimits: { stackSizeMb: 1 } })
          .on('error', (error) => { process.stderr.write(String(error)); });
      ` : call}
    `);
    assert.equal(result.signal, null, `${trace}: no signal`);
    // A sanitizer build says once that it cannot follow a stack switch.
    const stderr = result.stderr.replace(/^==\d+==WARNING: ASan doesn't fully support makecontext\/swapcontext.*\n/m, '');
    assert.equal(stderr, '', `${trace}: stderr`);
    assert.equal(result.status, 0, `${trace}: status`);
    // /bin/sh sees the file's path as $0 in place of args[0].
    assert.equal(result.stdout, `${script} ${size - 1} a z\n`, trace);
  }
});
