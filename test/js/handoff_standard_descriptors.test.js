'use strict';

// handoff() with `stdio`: where the program finds its descriptors 0, 1 and
// 2 for each kind of entry, overlaps such as 1 and 2 swapped among them,
// together with keepFds; everything put back when the exec fails; and the
// no_new_privs bit of `noNewPrivileges`, off by default, which stays set
// when the exec fails.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');

const HANDOFF = path.join(paths.root, 'handoff.js');
const DESCRIPTORS = path.join(__dirname, 'support', 'descriptors.js');
const MISSING = 'exec-handoff-no-such-program';

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-stdio-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A child that opens what `setup` (a function body over `fs` and `dir`)
// returns as `opened`, then hands over to `sh -c program` with the options
// that `options` (an expression over `opened`) builds.
function handoffChild({ dir, setup = 'return {};', options, program, input = '' }) {
  const script = `
    const fs = require('node:fs');
    const { handoff } = require(${JSON.stringify(HANDOFF)});
    const dir = ${JSON.stringify(dir)};
    const opened = (() => { ${setup} })();
    Promise.resolve(opened.ready).then(() => handoff('sh', ['sh', '-c', ${JSON.stringify(program)}], ${options}))
      .catch((error) => { console.log('rejected', error.code); });`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', input, timeout: 30_000 });
  if (result.error) throw result.error;
  return result;
}

const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null);

test('the program finds 0, 1 and 2 where stdio puts them, overlaps included', (t) => {
  const dir = scratch(t);
  const program = 'echo out; echo err >&2; cat';
  const input = 'from the pipe\n';
  fs.writeFileSync(path.join(dir, 'in'), 'from the file\n');
  const rows = [
    {
      trace: 'files for 1 and 2 by descriptor',
      setup: `return { out: fs.openSync(dir + '/out', 'w'), err: fs.openSync(dir + '/err', 'w') };`,
      options: `{ stdio: ['inherit', opened.out, opened.err] }`,
      expect: { stdout: '', stderr: '', out: 'out\nfrom the pipe\n', err: 'err\n' },
    },
    {
      trace: '1 and 2 swapped',
      options: `{ stdio: ['inherit', 2, 1] }`,
      expect: { stdout: 'err\n', stderr: 'out\nfrom the pipe\n' },
    },
    {
      trace: '1 and 2 swapped as the process streams',
      options: `{ stdio: ['inherit', process.stderr, process.stdout] }`,
      expect: { stdout: 'err\n', stderr: 'out\nfrom the pipe\n' },
    },
    {
      trace: 'all three ignored: /dev/null',
      options: `{ stdio: ['ignore', 'ignore', 'ignore'] }`,
      expect: { stdout: '', stderr: '' },
    },
    {
      trace: '0 from a file, 2 onto 1',
      setup: `return { in: fs.openSync(dir + '/in', 'r') };`,
      options: `{ stdio: [opened.in, 'inherit', 1] }`,
      expect: { stdout: 'out\nerr\nfrom the file\n', stderr: '' },
    },
    {
      trace: '1 from an open fs.WriteStream',
      setup: `const stream = fs.createWriteStream(dir + '/stream'); return { stream, ready: new Promise((r) => stream.once('open', r)) };`,
      options: `{ stdio: ['inherit', opened.stream, 'inherit'] }`,
      expect: { stdout: '', stderr: 'err\n', stream: 'out\nfrom the pipe\n' },
    },
    {
      trace: '1 onto 0 and 0 onto 1 at once: each source read as it was',
      setup: `return { out: fs.openSync(dir + '/out', 'w'), in: fs.openSync(dir + '/in', 'r') };`,
      options: `{ stdio: [opened.in, opened.out, 'inherit'] }`,
      expect: { stdout: '', stderr: 'err\n', out: 'out\nfrom the file\n' },
    },
  ];
  for (const { trace, setup, options, expect } of rows) {
    for (const name of ['out', 'err', 'stream']) fs.rmSync(path.join(dir, name), { force: true });
    const result = handoffChild({ dir, setup, options, program, input });
    assert.equal(result.status, 0, `${trace}: ${result.stderr}`);
    const seen = { stdout: result.stdout, stderr: result.stderr };
    for (const name of ['out', 'err', 'stream']) if (expect[name] !== undefined) seen[name] = read(path.join(dir, name));
    assert.deepEqual(seen, expect, trace);
  }
});

test('the targets do not close on exec and are blocking; keepFds passes the sources on beside them', (t) => {
  const dir = scratch(t);
  // fdinfo of 1 and of the kept descriptor, as the program's own cat sees
  // them, written to 1: the second is there only if the kept descriptor
  // reached the program.
  const program = 'cat /proc/self/fdinfo/1 /proc/self/fdinfo/"$KEPT"';
  const result = handoffChild({
    dir,
    // Opened non-blocking, as a socket Node made would be.
    setup: `const { O_WRONLY, O_CREAT, O_NONBLOCK } = fs.constants;
      const out = fs.openSync(dir + '/out', O_WRONLY | O_CREAT | O_NONBLOCK);
      process.env.KEPT = String(out);
      return { out };`,
    options: `{ stdio: ['inherit', opened.out, 'inherit'], keepFds: [opened.out] }`,
    program,
  });
  assert.deepEqual([result.status, result.stderr, result.stdout], [0, '', '']);
  const written = read(path.join(dir, 'out'));
  const infos = written.split(/(?=^pos:)/m);
  assert.equal(infos.length, 2, written);
  const { flagsIn, O_CLOEXEC } = require(DESCRIPTORS);
  for (const info of infos) {
    assert.equal(flagsIn(info) & O_CLOEXEC, 0, info);
    assert.equal(flagsIn(info) & 0o4000, 0, `blocking: ${info}`);
  }
});

test('a failed exec puts 0, 1 and 2 back as they were, and a closed source is refused first', (t) => {
  const dir = scratch(t);
  const script = `
    const fs = require('node:fs');
    const { handoff } = require(${JSON.stringify(HANDOFF)});
    const { descriptorFlags } = require(${JSON.stringify(DESCRIPTORS)});
    const { O_WRONLY, O_CREAT, O_NONBLOCK } = fs.constants;
    const out = fs.openSync(${JSON.stringify(path.join(dir, 'out'))}, O_WRONLY | O_CREAT | O_NONBLOCK);
    // 0, 1 and 2 by file and flags, the source's flags (its O_NONBLOCK
    // among them), and the number of open descriptors.
    const state = () => JSON.stringify([0, 1, 2].map((fd) => {
      const { dev, ino } = fs.fstatSync(fd);
      return [dev, ino, descriptorFlags(fd)];
    }).concat([descriptorFlags(out), fs.readdirSync('/proc/self/fd').length]));
    // A descriptor nothing in the process opens.
    const closed = 999;
    const rows = [
      ['${MISSING}', { stdio: ['ignore', out, 1], env: { PATH: '/nonexistent' } }],
      ['sh', { stdio: ['inherit', closed, 'inherit'] }],
    ];
    (async () => {
      for (const [file, options] of rows) {
        const before = state();
        const error = await handoff(file, [file], options).catch((e) => e);
        console.log(JSON.stringify({ code: error.code, syscall: error.syscall, fd: error.fd, same: state() === before }));
      }
    })();`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30_000 });
  assert.equal(result.stderr, '');
  const lines = result.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(lines[0], { code: 'ENOENT', syscall: 'execve', same: true });
  assert.equal(lines[1].code, 'EBADF');
  assert.equal(lines[1].syscall, 'fcntl');
  assert.equal(lines[1].same, true);
  assert.equal(typeof lines[1].fd, 'number');
  assert.equal(read(path.join(dir, 'out')), '', 'nothing reached the source');
});

const NO_NEW_PRIVS = "grep '^NoNewPrivs:' /proc/self/status";

test('noNewPrivileges sets no_new_privs for the program; it is off by default', (t) => {
  const dir = scratch(t);
  const rows = [
    ['default', '{}', 'NoNewPrivs:\t0\n'],
    ['false', '{ noNewPrivileges: false }', 'NoNewPrivs:\t0\n'],
    ['true', '{ noNewPrivileges: true }', 'NoNewPrivs:\t1\n'],
  ];
  for (const [trace, options, expected] of rows) {
    const result = handoffChild({ dir, options, program: NO_NEW_PRIVS });
    assert.deepEqual([result.status, result.stderr, result.stdout], [0, '', expected], trace);
  }
});

test('no_new_privs stays set when the exec fails, and the process goes on', (t) => {
  // A file that is there but may not be executed: the exec is attempted.
  const file = path.join(scratch(t), 'not-executable');
  fs.writeFileSync(file, '#!/bin/sh\n', { mode: 0o644 });
  const script = `
    const fs = require('node:fs');
    const { handoff } = require(${JSON.stringify(HANDOFF)});
    const bit = () => /^NoNewPrivs:\\s*(\\d)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
    const before = bit();
    handoff(${JSON.stringify(file)}, ['x'], { noNewPrivileges: true })
      .catch((error) => console.log(before, error.code, bit()));`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30_000 });
  assert.deepEqual([result.status, result.stderr, result.stdout], [0, '', '0 EACCES 1\n']);
});

test('a net.Socket as 1: the program writes to the peer, on a descriptor that blocks', async (t) => {
  const net = require('node:net');
  const { spawn } = require('node:child_process');
  const socketPath = path.join(scratch(t), 'peer.sock');
  const received = new Promise((resolve, reject) => {
    const server = net.createServer((connection) => {
      let text = '';
      connection.setEncoding('utf8');
      connection.on('data', (chunk) => (text += chunk));
      connection.on('end', () => {
        server.close();
        resolve(text);
      });
    });
    server.on('error', reject);
    server.listen(socketPath);
  });
  await new Promise((resolve) => setImmediate(resolve));
  const script = `
    const net = require('node:net');
    const { handoff } = require(${JSON.stringify(HANDOFF)});
    const socket = net.connect(${JSON.stringify(socketPath)}, () => {
      handoff('sh', ['sh', '-c', 'echo "over the socket"; cat /proc/self/fdinfo/1'], { stdio: ['inherit', socket, 'inherit'] })
        .catch((error) => { console.error('rejected', error.code); });
    });`;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const status = await new Promise((resolve) => child.on('close', resolve));
  assert.deepEqual([status, stderr, stdout], [0, '', '']);
  const text = await received;
  assert.match(text, /^over the socket\npos:/);
  const { flagsIn } = require(DESCRIPTORS);
  assert.equal(flagsIn(text) & 0o4000, 0, `Node's socket is non-blocking; the program's 1 is not: ${text}`);
});
