'use strict';

// handoff() on Linux is ready when require returns: a process that has
// taken every descriptor its limit allows (a server that re-execs itself
// when it runs out is the case) still hands over, and a call that fails
// says why in the same words as with descriptors to spare, having loaded
// nothing for it. Each row runs in a child under `ulimit -n 64`, and again
// without the limit.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');

const FIXTURE = path.join(__dirname, 'fixtures', 'handoff', 'at_descriptor_limit.js');
const ENTRY = path.join(paths.root, 'handoff.js');
const ENTRY_ESM = path.join(paths.root, 'handoff.mjs');
const MISSING = 'exec-handoff-no-such-program';
const SH = '/bin/sh';
const env = { ...process.env, EXEC_HANDOFF_STRATEGY: '' };

// `trace`: a file for strace to write the child's open and exec calls to.
function handoffChild({ entry = ENTRY, file = SH, args, options = {}, worker = false }, fill, trace) {
  const plan = JSON.stringify({ entry, file, args, options, fill, worker });
  const command = trace === undefined ? [] : ['strace', '-qq', '-e', 'trace=open,openat,openat2,execve,write', '-o', trace];
  const result = spawnSync(SH, ['-c', 'ulimit -n 64 && exec "$@"', SH, ...command, process.execPath, FIXTURE, plan], {
    env,
    encoding: 'utf8',
    timeout: 60_000,
  });
  if (result.error) throw result.error;
  return result;
}

// The row's rejection, with the process checked as it was before the call.
function rejection(result, trace) {
  assert.equal(result.status, 0, `${trace}: ${result.stderr}`);
  const report = JSON.parse(result.stdout);
  assert.equal(report.unchanged, true, `${trace}: the process as it was, no module loaded for the call`);
  return report.error;
}

const tmp = fs.realpathSync(os.tmpdir());
const PATH = process.env.PATH;

test('at the descriptor limit a call with env, cwd, keepFds, stdio, noNewPrivileges, umask, rlimits and capabilities hands over', () => {
  const rows = [
    { trace: 'no options', args: ['sh', '-c', 'echo started'], output: 'started\n' },
    {
      trace: 'env and cwd',
      args: ['sh', '-c', 'echo "$MARK in $(pwd)"'],
      options: { env: { MARK: 'given', PATH }, cwd: tmp },
      output: `given in ${tmp}\n`,
    },
    {
      trace: 'keepFds: a descriptor taken after require reaches the program',
      args: ['sh', '-c', 'readlink /proc/self/fd/{held}'],
      options: { keepFds: ['held'] },
      output: '/dev/null\n',
    },
    { trace: 'noNewPrivileges', args: ['sh', '-c', 'grep NoNewPrivs /proc/self/status'], options: { noNewPrivileges: true }, output: 'NoNewPrivs:\t1\n' },
    { trace: 'stdio, each from itself or inherited', args: ['sh', '-c', 'echo started; echo to 2 >&2'], options: { stdio: [0, 1, 'inherit'] }, output: 'started\n', stderr: 'to 2\n' },
    {
      trace: 'all of them at once',
      args: ['sh', '-c', 'echo "$MARK in $(pwd)"; readlink /proc/self/fd/{held}; grep NoNewPrivs /proc/self/status'],
      options: { env: { MARK: 'given', PATH }, cwd: tmp, keepFds: ['held'], stdio: [0, 1, 2], noNewPrivileges: true },
      output: `given in ${tmp}\n/dev/null\nNoNewPrivs:\t1\n`,
    },
    { trace: 'umask', args: ['sh', '-c', 'umask'], options: { umask: 0o027 }, output: '0027\n' },
    { trace: 'rlimits, a soft limit lowered', args: ['sh', '-c', 'ulimit -Sn'], options: { rlimits: { nofile: { soft: 32 } } }, output: '32\n' },
    {
      trace: 'stdio past 2, a descriptor at its own number',
      args: ['sh', '-c', 'readlink /proc/self/fd/{held}'],
      options: { stdio: 'held in place' },
      output: '/dev/null\n',
    },
    ...(process.getuid() === 0
      ? [{ trace: 'capabilities (as root)', args: ['sh', '-c', 'grep CapBnd /proc/self/status'], options: { capabilities: ['chown'] }, output: 'CapBnd:\t0000000000000001\n' }]
      : []),
    {
      trace: 'through import, env and cwd',
      entry: ENTRY_ESM,
      args: ['sh', '-c', 'echo "$MARK in $(pwd)"'],
      options: { env: { MARK: 'imported', PATH }, cwd: tmp },
      output: `imported in ${tmp}\n`,
    },
    {
      trace: "a worker's call, which the main thread carries out",
      worker: true,
      args: ['sh', '-c', 'echo "$MARK in $(pwd)"'],
      options: { env: { MARK: 'from a worker', PATH }, cwd: tmp },
      output: `from a worker in ${tmp}\n`,
    },
  ];
  for (const { trace, stderr = '', output, ...row } of rows) {
    const result = handoffChild(row, true);
    assert.equal(result.stderr, `at the limit\n${stderr}`, trace);
    assert.equal(result.stdout, output, trace);
    assert.equal(result.status, 0, trace);
  }
});

test('at the descriptor limit a failed call rejects as it would with descriptors to spare, and the process goes on as it was', () => {
  const rows = [
    { trace: 'missing program', file: MISSING, args: [MISSING], code: 'ENOENT' },
    { trace: 'missing program, through import', entry: ENTRY_ESM, file: MISSING, args: [MISSING], code: 'ENOENT' },
    { trace: 'missing directory', args: ['sh'], options: { cwd: '/exec-handoff-no-such-directory' }, code: 'ENOENT' },
    { trace: 'file not a string', file: 42, args: [], code: 'ERR_INVALID_ARG_TYPE' },
    { trace: 'keepFds out of range', args: ['sh'], options: { keepFds: [-1] }, code: 'ERR_OUT_OF_RANGE' },
    { trace: 'a user string of no form', args: ['sh'], options: { user: 'a:b:c' }, code: 'ERR_INVALID_ARG_VALUE' },
    { trace: 'stdio from a descriptor not open', args: ['sh'], options: { stdio: ['inherit', 999_999, 'inherit'] }, code: 'EBADF' },
    { trace: 'umask out of range', args: ['sh'], options: { umask: 0o1000 }, code: 'ERR_OUT_OF_RANGE' },
    { trace: 'an rlimits name prlimit lacks', args: ['sh'], options: { rlimits: { files: 1 } }, code: 'ERR_INVALID_ARG_VALUE' },
    // Both runs are under `ulimit -n 64`, a hard limit of 64.
    { trace: 'a soft limit above the hard one', args: ['sh'], options: { rlimits: { nofile: { soft: 65 } } }, code: 'EINVAL' },
    { trace: 'a capability of no name', args: ['sh'], options: { capabilities: ['cap_nothing'] }, code: 'ERR_INVALID_ARG_VALUE' },
  ];
  for (const { trace, code, ...row } of rows) {
    const limited = rejection(handoffChild(row, true), `${trace}, at the limit`);
    const spare = rejection(handoffChild(row, false), `${trace}, descriptors to spare`);
    assert.equal(limited.code, code, trace);
    assert.deepEqual(limited, spare, `${trace}: the same words`);
  }
});

test('at the descriptor limit what needs a descriptor of its own rejects EMFILE, and changes nothing', () => {
  // The user database, for a name, for HOME or for a uid's groups, is
  // opened by the C library;
  // a moved standard descriptor needs a spare copy, which puts it back
  // should the exec fail; 'ignore' needs /dev/null.
  const rows = [
    { trace: 'user by name', options: { user: 'nobody' }, syscall: 'getpwnam_r' },
    { trace: 'user by uid, HOME from the database', options: { user: '65534' }, syscall: 'getpwuid_r' },
    { trace: 'user by uid:gid with HOME given, groups from the database', options: { user: '65534:65534', env: { HOME: '/', PATH } }, syscall: 'getpwuid_r' },
    { trace: 'stdio 1 and 2 swapped', options: { stdio: ['inherit', 2, 1] }, syscall: 'fcntl' },
    { trace: "stdio 'ignore'", options: { stdio: ['ignore', 'inherit', 'inherit'] }, syscall: 'open' },
    { trace: 'stdio past 2, a descriptor moved onto 3', options: { stdio: 'held at 3' }, syscall: 'fcntl' },
  ];
  for (const { trace, syscall, ...row } of rows) {
    const error = rejection(handoffChild({ ...row, args: ['sh', '-c', 'echo started'] }, true), trace);
    assert.equal(error.code, 'EMFILE', trace);
    assert.equal(error.syscall, syscall, trace);
    assert.match(error.message, /^EMFILE: too many open files, /, trace);
  }
});

test('a broken library is found at require and said at the call, in the loader\'s words, at the descriptor limit too', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-broken-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const entry of ['package.json', 'index.js', 'handoff.js', 'lib']) {
    fs.cpSync(path.join(paths.root, entry), path.join(dir, entry), { recursive: true });
  }
  const whole = fs.readFileSync(paths.handover);
  fs.mkdirSync(path.join(dir, 'build'));
  fs.writeFileSync(path.join(dir, 'build', 'exec_handoff_handover.node'), whole.subarray(0, whole.length >> 1));
  const row = { entry: path.join(dir, 'handoff.js'), args: ['sh', '-c', 'echo started'] };
  const limited = rejection(handoffChild(row, true), 'at the limit');
  const spare = rejection(handoffChild(row, false), 'descriptors to spare');
  assert.equal(limited.code, 'ERR_EXEC_HANDOFF_LOAD');
  assert.match(limited.message, /^exec-handoff: the native hand-over library cannot be loaded\..*found, but it is cut short/s);
  assert.deepEqual(limited, spare);
});

// What the process tries to open during the call, at the limit: between
// the fixture's marker and the program's execve (or the rejection), on the
// main thread, where the call's JavaScript and its native part run (other
// threads are the runtime's: glibc's malloc reads
// /proc/sys/vm/overcommit_memory when it shrinks a thread's heap). strace
// shows attempts that fail too, which the limit alone would hide behind a
// fallback.
function straceMissing() {
  const probe = spawnSync('strace', ['-qq', '-e', 'trace=none', 'true'], { stdio: 'ignore' });
  return probe.error !== undefined || probe.status !== 0 ? 'strace is not installed or cannot trace here' : undefined;
}
const noStrace = straceMissing();
if (noStrace !== undefined) console.log(`# handoff() at the descriptor limit: the test of what the call opens skipped, ${noStrace}`);

function openedDuringCall(t, row) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-trace-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const trace = path.join(dir, 'trace');
  handoffChild(row, true, trace);
  const opened = [];
  let during = false;
  for (const line of fs.readFileSync(trace, 'utf8').split('\n')) {
    if (/write\(2, "at the limit\\n"/.test(line)) during = true;
    else if (during && (/(^|\s)execve\(/.test(line) || /write\(2, "settled\\n"/.test(line))) break;
    else if (during && /open(at2?)?\(/.test(line)) opened.push(/"([^"]*)"/.exec(line)?.[1] ?? line);
  }
  assert.equal(during, true, 'the marker is in the trace');
  return opened;
}

test('the call opens nothing but what it asks for: the directory of cwd, the user database', { skip: noStrace }, (t) => {
  const DATABASE = /^\/etc\/(nsswitch\.conf|passwd|group)$|libnss_/;
  const rows = [
    { trace: 'no options', args: ['sh', '-c', 'true'], allowed: [] },
    { trace: 'env, keepFds, stdio and noNewPrivileges', args: ['sh', '-c', 'true'], options: { env: { PATH }, keepFds: ['held'], stdio: [0, 1, 2], noNewPrivileges: true }, allowed: [] },
    // The directory, then the way back; both fail at the limit, and the
    // paths serve instead.
    { trace: 'cwd', args: ['sh', '-c', 'true'], options: { cwd: tmp }, allowed: [tmp, '.'] },
    { trace: 'a missing program, its words', file: MISSING, args: [MISSING], allowed: [] },
    { trace: 'a wrong argument, its words', args: ['sh'], options: { keepFds: ['x'] }, allowed: [] },
    { trace: 'user by name', args: ['sh', '-c', 'true'], options: { user: 'nobody' }, allowed: DATABASE },
    // The capabilities are read through capget and prctl, the limits
    // through getrlimit: no file of /proc.
    {
      trace: 'umask, rlimits and stdio in place, capabilities as root',
      args: ['sh', '-c', 'true'],
      options: { umask: 0o027, rlimits: { nofile: { soft: 32 }, core: 0 }, stdio: 'held in place', ...(process.getuid() === 0 ? { capabilities: ['chown'] } : {}) },
      allowed: [],
    },
  ];
  for (const { trace, allowed, ...row } of rows) {
    const opened = openedDuringCall(t, row);
    const unasked = opened.filter((file) => (Array.isArray(allowed) ? !allowed.includes(file) : !allowed.test(file)));
    assert.deepEqual(unasked, [], trace);
    if (trace === 'user by name') assert.notDeepEqual(opened, [], `${trace}: the database is looked for`);
  }
});
