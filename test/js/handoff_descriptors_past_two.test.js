'use strict';

// handoff() with `stdio` entries past 2, as socket activation hands
// listening sockets over at 3 and up, and with `umask`: where the program
// finds each descriptor (a spare never lands on a target's number, swaps
// read every source as it was, keepFds beside them), the program's own pid
// as LISTEN_PID, and the process exactly as it was when the exec fails.
// None of this needs root.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');

const HANDOFF = path.join(paths.root, 'handoff.js');

// Runs `body` in a child Node (an async function body over `fs`, `net`,
// `handoff` and `dir`) and gives its status and output.
function child(body, dir) {
  const script = `
    const fs = require('node:fs');
    const net = require('node:net');
    const { handoff } = require(${JSON.stringify(HANDOFF)});
    const dir = ${JSON.stringify(dir ?? '')};
    const listen = () => new Promise((resolve) => { const s = net.createServer().listen(0, '127.0.0.1', () => resolve(s)); });
    (async () => { ${body} })().catch((error) => { console.log('failed', error.code, error.message); });`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30_000 });
  if (result.error) throw result.error;
  return result;
}

// A program that prints, for each number given, the inode of what it has
// there (or "closed"), then $$, LISTEN_FDS and LISTEN_PID.
const REPORT = `for fd in "$@"; do if [ -e /proc/self/fd/$fd ]; then stat -L -c %i /proc/self/fd/$fd; else echo closed; fi; done; echo "$$ $LISTEN_FDS $LISTEN_PID"`;

test('two listening sockets at 3 and 4 with LISTEN_FDS and LISTEN_PID: the pid is the program\'s own', () => {
  const result = child(`
    const http = await listen();
    const https = await listen();
    const inodes = [http, https].map((server) => fs.fstatSync(server._handle.fd).ino);
    console.log(inodes.join(' '), process.pid);
    await handoff('sh', ['sh', '-c', ${JSON.stringify(REPORT)}, 'sh', '3', '4'], {
      stdio: ['inherit', 'inherit', 'inherit', http, https],
      env: { ...process.env, LISTEN_FDS: '2', LISTEN_PID: String(process.pid) },
    });`);
  assert.equal(result.stderr, '');
  const [before, three, four, after] = result.stdout.trim().split('\n');
  const [http, https, pid] = before.split(' ');
  assert.deepEqual([three, four, after], [http, https, `${pid} 2 ${pid}`]);
});

test('sources land on their numbers whatever they overlap, beside keepFds', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-past-two-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const rows = [
    {
      trace: 'the lowest free number as a target: no spare copy may take it',
      setup: `const a = fs.openSync(dir + '/a', 'w');
        const free = fs.openSync(dir + '/probe', 'w'); fs.closeSync(free);
        return { numbers: [free], stdio: { [free]: a }, expect: [a] };`,
    },
    {
      trace: 'two descriptors swapped',
      setup: `const a = fs.openSync(dir + '/a', 'w'); const b = fs.openSync(dir + '/b', 'w');
        return { numbers: [a, b], stdio: { [a]: b, [b]: a }, expect: [b, a] };`,
    },
    {
      trace: 'a kept descriptor beside one placed, and kept ones that stdio also places, open or not',
      setup: `const a = fs.openSync(dir + '/a', 'w'); const b = fs.openSync(dir + '/b', 'w'); const c = fs.openSync(dir + '/c', 'w');
        return { numbers: [a, b, 40], stdio: { 40: c, [b]: a }, keepFds: [a, b, 40], expect: [a, a, c] };`,
    },
    {
      trace: "null, undefined and 'ignore' leave a number closed; 'inherit' passes it on",
      setup: `const a = fs.openSync(dir + '/a', 'w'); const b = fs.openSync(dir + '/b', 'w');
        return { numbers: [a, b], stdio: { [a]: 'ignore', [b]: 'inherit' }, expect: ['closed', b] };`,
    },
  ];
  for (const { trace, setup } of rows) {
    const result = child(`
      // A first call opens what handoff() keeps open, and process.stdout
      // made opens its own, so that the free number found below stays free
      // until the call.
      await handoff('exec-handoff-no-such-program', ['x']).catch(() => {});
      process.stdout.write('');
      const { numbers, stdio: placed, keepFds, expect } = (() => { ${setup} })();
      const stdio = ['inherit', 'inherit', 'inherit'];
      for (const [at, source] of Object.entries(placed)) stdio[Number(at)] = source;
      const inode = (fd) => (fd === 'closed' ? fd : String(fs.fstatSync(fd).ino));
      console.log(expect.map(inode).join(' '));
      await handoff('sh', ['sh', '-c', ${JSON.stringify(REPORT)}, 'sh', ...numbers.map(String)], { stdio, keepFds });`, dir);
    assert.equal(result.stderr, '', trace);
    const lines = result.stdout.trim().split('\n');
    assert.deepEqual(lines.slice(1, -1), lines[0].split(' '), trace);
  }
});

// Every descriptor by what it is on and its flags, and the umask, as the
// kernel shows them.
const STATE = `
  const state = () => JSON.stringify({
    fds: fs.readdirSync('/proc/self/fd').map((fd) => { try { return [fd, fs.readlinkSync('/proc/self/fd/' + fd), fs.readFileSync('/proc/self/fdinfo/' + fd, 'utf8').match(/^flags:.*$/m)[0]]; } catch { return [fd]; } }),
    umask: fs.readFileSync('/proc/self/status', 'utf8').match(/^Umask:.*$/m)[0],
  });`;

test('a failed exec puts every descriptor and the umask back; a source that is not open is refused first', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-past-two-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // Found, then refused by the kernel: every step ran before the execve.
  const notExecutable = path.join(dir, 'not-executable');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n');
  fs.chmodSync(notExecutable, 0o644);
  const result = child(`
    ${STATE}
    const server = await listen();
    const a = fs.openSync(dir + '/a', 'w');
    const rows = [
      ['found, not executable', ${JSON.stringify(notExecutable)}, { stdio: ['inherit', 'inherit', 'inherit', server, a, 'inherit', , a], keepFds: [a], umask: 0o77 }],
      ['not found', 'exec-handoff-no-such-program', { stdio: ['ignore', 'inherit', 'inherit', a, server], umask: 0o7 }],
      ['a source that is not open', 'sh', { stdio: ['inherit', 'inherit', 'inherit', 'inherit', 999], umask: 0o7 }],
    ];
    for (const [trace, file, options] of rows) {
      const before = state();
      const error = await handoff(file, [file], options).catch((e) => e);
      console.log(JSON.stringify({ trace, code: error.code, syscall: error.syscall, fd: error.fd, same: state() === before }));
    }
    process.exit();`, dir);
  assert.equal(result.stderr, '');
  assert.deepEqual(result.stdout.trim().split('\n').map((line) => JSON.parse(line)), [
    { trace: 'found, not executable', code: 'EACCES', syscall: 'execve', same: true },
    { trace: 'not found', code: 'ENOENT', syscall: 'execve', same: true },
    { trace: 'a source that is not open', code: 'EBADF', syscall: 'fcntl', fd: 999, same: true },
  ]);
});

test('umask: the program starts with it, from the main thread and from a worker, served or alone', () => {
  const worker = `
    const { Worker } = require('node:worker_threads');
    new Worker(\`require(${JSON.stringify(HANDOFF)}).handoff('sh', ['sh', '-c', 'umask'], { umask: 0o27 })\`, { eval: true });
    setInterval(() => {}, 1000);`;
  const rows = [
    ['main thread', `await handoff('sh', ['sh', '-c', 'umask'], { umask: 0o27 });`, '0027\n'],
    ['0 is a mask too', `process.umask(0o22); await handoff('sh', ['sh', '-c', 'umask'], { umask: 0 });`, '0000\n'],
    ['left out: the process\'s own', `process.umask(0o5); await handoff('sh', ['sh', '-c', 'umask'], {});`, '0005\n'],
  ];
  for (const [trace, body, expected] of rows) {
    const result = child(body);
    assert.deepEqual([result.status, result.stderr, result.stdout], [0, '', expected], trace);
  }
  for (const [trace, mainLoads] of [['a worker, the main thread serving', true], ['a worker, the main thread unaware', false]]) {
    const script = `${mainLoads ? `require(${JSON.stringify(HANDOFF)});` : ''}${worker}`;
    const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30_000 });
    assert.deepEqual([result.status, result.stderr, result.stdout], [0, '', '0027\n'], trace);
  }
});
