'use strict';

// handoff(): the option checks, and each hand-over in a child process: the
// bytes a pipe would lose to a bare execvp, the kept descriptors, the
// terminal, and the failures after which the process goes on.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');
const { closeOnExec, flagsIn } = require('./support/descriptors.js');
const { caught } = require('./support/errors.js');

const { handoff } = require(path.join(paths.root, 'handoff.js'));
const { execvp } = require(paths.packageEntry);

const fixtures = path.join(__dirname, 'fixtures', 'handoff');
const fixture = (name) => path.join(fixtures, name);

const BYTES = 8 * 1024 * 1024;
const MISSING = 'exec-handoff-no-such-program';
const ENOENT = 'execvp failed with code ENOENT: No such file or directory';
const EBADF = 'fcntl failed with code EBADF: Bad file number';
const O_NONBLOCK = 0o4000;

function spawnOptions(stdio) {
  return { cwd: paths.root, stdio, encoding: 'latin1', maxBuffer: 4 * BYTES, timeout: 120_000 };
}

function checked(result) {
  if (result.error) throw result.error;
  return result;
}

// How the child's stdout and stderr reach this test. Node gives a spawned
// child a socket pair; the shell gives its pipeline a kernel pipe (64 KiB);
// a file takes synchronous writes.
const transports = [
  {
    label: 'socket pair',
    run: (args) => checked(spawnSync(process.execPath, args, spawnOptions(['ignore', 'pipe', 'pipe']))),
  },
  {
    label: 'pipe',
    run: (args) => {
      // The child's stdout is the pipe to the outer cat, its stderr the pipe
      // to the inner one, which copies to the shell's stderr.
      const script = '{ "$@" 2>&1 1>&3 3>&- | cat >&2; } 3>&1 | cat';
      return checked(
        spawnSync('sh', ['-c', script, 'sh', process.execPath, ...args], spawnOptions(['ignore', 'pipe', 'pipe'])),
      );
    },
  },
  {
    label: 'file',
    run: (args) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-'));
      try {
        const outPath = path.join(dir, 'out');
        const errPath = path.join(dir, 'err');
        const out = fs.openSync(outPath, 'w');
        const err = fs.openSync(errPath, 'w');
        let result;
        try {
          result = checked(spawnSync(process.execPath, args, spawnOptions(['ignore', out, err])));
        } finally {
          fs.closeSync(out);
          fs.closeSync(err);
        }
        return {
          ...result,
          stdout: fs.readFileSync(outPath, 'latin1'),
          stderr: fs.readFileSync(errPath, 'latin1'),
        };
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },
  },
];

// Compares without printing megabytes when it fails.
function assertStream(actual, fill, marker, trace, late = '') {
  const expected = fill.repeat(BYTES) + late + marker;
  assert.equal(actual.length, expected.length, `${trace}: length`);
  assert.ok(actual === expected, `${trace}: every byte in order, then ${JSON.stringify(marker)}`);
}

test('every byte written before handoff() reaches the reader, then the program prints', () => {
  for (const { label, run } of transports) {
    const result = run([fixture('writer.js'), 'handoff', String(BYTES)]);
    assert.equal(result.status, 0, `${label}: status; stderr tail ${result.stderr.slice(-300)}`);
    assertStream(result.stdout, 'o', 'MARKER-OUT\n', `${label}: stdout`);
    assertStream(result.stderr, 'e', 'MARKER-ERR\n', `${label}: stderr`);
  }
});

test('bytes queued in other ways reach the reader too', () => {
  const rows = [
    { mode: 'late', late: 'l'.repeat(1024 * 1024) },
    { mode: 'spawned', late: '' },
  ];
  for (const { mode, late } of rows) {
    for (const label of ['socket pair', 'pipe']) {
      const trace = `${mode}, ${label}`;
      const { run } = transports.find((row) => row.label === label);
      const result = run([fixture('writer.js'), mode, String(BYTES)]);
      assert.equal(result.status, 0, `${trace}: status; stderr tail ${result.stderr.slice(-300)}`);
      assertStream(result.stdout, 'o', 'MARKER-OUT\n', `${trace}: stdout`, late);
      assertStream(result.stderr, 'e', 'MARKER-ERR\n', `${trace}: stderr`);
    }
  }
});

test('a bare execvp loses what Node still holds for a pipe, and without doNotCloseOnExit the stdio', () => {
  // Node writes to a pipe or socket without blocking: the first write takes
  // what the kernel buffer holds (far below 8 MiB) and the rest waits in the
  // process for the event loop, which the exec ends. A file is written
  // synchronously and loses nothing.
  const rows = [
    { transport: 'socket pair', mode: 'raw', lost: true, marker: true },
    { transport: 'pipe', mode: 'raw', lost: true, marker: true },
    { transport: 'file', mode: 'raw', lost: false, marker: true },
    { transport: 'socket pair', mode: 'bare', lost: true, marker: false },
  ];
  for (const { transport, mode, lost, marker } of rows) {
    const trace = `${mode} execvp to a ${transport}`;
    const { run } = transports.find((row) => row.label === transport);
    const result = run([fixture('writer.js'), mode, String(BYTES)]);
    for (const [name, fill, text] of [['stdout', 'o', 'MARKER-OUT\n'], ['stderr', 'e', 'MARKER-ERR\n']]) {
      const output = result[name];
      const match = new RegExp(`^${fill}*`).exec(output);
      const received = match[0].length;
      const rest = output.slice(received);
      if (lost) {
        assert.ok(received < BYTES, `${trace}: ${name} lost bytes (received ${received} of ${BYTES})`);
      } else {
        assert.equal(received, BYTES, `${trace}: ${name} complete`);
      }
      assert.equal(rest, marker ? text : '', `${trace}: ${name} after the bytes`);
    }
  }
});

test('a descriptor in keepFds is the open file the program reads on from; others are closed', () => {
  const data = fixture('read_fds.js');
  const skip = 16;
  const result = checked(
    spawnSync(process.execPath, [fixture('keep_fds.js'), data, String(skip)], spawnOptions(['ignore', 'pipe', 'pipe'])),
  );
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  const report = JSON.parse(result.stdout);
  assert.equal(report.keptTarget, data);
  assert.equal(report.keptRest, fs.readFileSync(data, 'utf8').slice(skip));
  // The dropped number is closed at the exec; the new Node may reuse it.
  assert.notEqual(report.droppedTarget, data);
});

test('a failed hand-over rejects with the native Error and the process goes on', () => {
  // The descriptors kept before the failure stay without close-on-exec: Node
  // offers no call to set the flag again. What else handoff() changed is
  // changed back.
  const rows = [
    { trace: 'missing program, no options', file: MISSING, keepFds: null, code: 'GenericFailure', message: ENOENT, kept: ['0', '1', '2'] },
    { trace: 'missing program, empty keepFds', file: MISSING, keepFds: [], code: 'GenericFailure', message: ENOENT, kept: ['0', '1', '2'] },
    { trace: 'missing program, opened fd kept', file: MISSING, keepFds: ['opened'], code: 'GenericFailure', message: ENOENT, kept: ['0', '1', '2', 'opened'] },
    { trace: 'program given as a path that is a directory', file: '/', keepFds: null, code: 'GenericFailure', message: 'execvp failed with code EACCES: Permission denied', kept: ['0', '1', '2'] },
    { trace: 'keepFds entry not open', file: 'sh', keepFds: [999_999], code: 'GenericFailure', message: EBADF, kept: ['0', '1', '2'] },
    // The very error execvp throws itself, whatever its wording.
    { trace: 'program name not a string', file: 42, keepFds: null, code: 'StringExpected', message: caught(() => execvp(42, [42])).message, kept: ['0', '1', '2'] },
  ];
  for (const { trace, file, keepFds, code, message, kept } of rows) {
    const args = [fixture('failure.js'), JSON.stringify(file), JSON.stringify(keepFds)];
    const result = checked(spawnSync(process.execPath, args, spawnOptions(['pipe', 'pipe', 'pipe'])));
    assert.equal(result.stderr, '', trace);
    assert.equal(result.status, 0, trace);
    const [before, line, after, end] = result.stdout.split('\n');
    assert.equal(before, 'before', trace);
    assert.equal(after, 'after', trace);
    assert.equal(end, '', trace);
    const report = JSON.parse(line);
    assert.equal(report.name, 'Error', trace);
    assert.equal(report.isError, true, trace);
    assert.equal(report.code, code, trace);
    assert.equal(report.message, message, trace);
    const expected = Object.fromEntries(['0', '1', '2', 'opened'].map((name) => [name, !kept.includes(name)]));
    assert.deepEqual(report.closeOnExec, expected, `${trace}: close-on-exec afterwards`);
    assert.notEqual(report.stdoutFlags & O_NONBLOCK, 0, `${trace}: stdout non-blocking again, as Node opened it`);
    assert.equal(report.stdinFlags & O_NONBLOCK, 0, `${trace}: stdin, never opened, left blocking`);
  }
});

test('options are checked before anything changes', async () => {
  const fd = fs.openSync(__filename, 'r');
  try {
    const entry = (index, got) => `handoff: options.keepFds[${index}] must be a number, got ${got}`;
    const range = (index, got) =>
      `handoff: options.keepFds[${index}] must be an integer from 0 to 2147483647, got ${got}`;
    const rows = [
      { trace: 'options null', options: null, code: 'ObjectExpected', message: 'handoff: options must be an object, got null' },
      { trace: 'options a string', options: 'keep', code: 'ObjectExpected', message: "handoff: options must be an object, got 'keep'" },
      { trace: 'options a number', options: 3, code: 'ObjectExpected', message: 'handoff: options must be an object, got 3' },
      { trace: 'options an array', options: [fd], code: 'ObjectExpected', message: `handoff: options must be an object, got [ ${fd} ]` },
      { trace: 'keepFds null', options: { keepFds: null }, code: 'ArrayExpected', message: 'handoff: options.keepFds must be an array, got null' },
      { trace: 'keepFds a number', options: { keepFds: fd }, code: 'ArrayExpected', message: `handoff: options.keepFds must be an array, got ${fd}` },
      { trace: 'keepFds array-like', options: { keepFds: { 0: fd, length: 1 } }, code: 'ArrayExpected', message: `handoff: options.keepFds must be an array, got { '0': ${fd}, length: 1 }` },
      { trace: 'entry a string', options: { keepFds: ['3'] }, code: 'NumberExpected', message: entry(0, "'3'") },
      { trace: 'entry a BigInt', options: { keepFds: [3n] }, code: 'NumberExpected', message: entry(0, '3n') },
      { trace: 'entry a boxed number', options: { keepFds: [new Number(3)] }, code: 'NumberExpected', message: entry(0, '[Number: 3]') },
      // eslint-disable-next-line no-sparse-arrays -- the hole is the case
      { trace: 'entry undefined (a hole)', options: { keepFds: [fd, , 4] }, code: 'NumberExpected', message: entry(1, 'undefined') },
      { trace: 'entry NaN', options: { keepFds: [NaN] }, code: 'InvalidArg', message: range(0, 'NaN') },
      { trace: 'entry a fraction', options: { keepFds: [3.5] }, code: 'InvalidArg', message: range(0, '3.5') },
      { trace: 'entry negative', options: { keepFds: [-1] }, code: 'InvalidArg', message: range(0, '-1') },
      { trace: 'entry Infinity', options: { keepFds: [Infinity] }, code: 'InvalidArg', message: range(0, 'Infinity') },
      { trace: 'entry above int32', options: { keepFds: [2 ** 31] }, code: 'InvalidArg', message: range(0, '2147483648') },
      { trace: 'bad entry after an open fd', options: { keepFds: [fd, -1] }, code: 'InvalidArg', message: range(1, '-1') },
    ];
    for (const { trace, options, code, message } of rows) {
      // A check that let a row through would reach the missing program and
      // reject with GenericFailure instead.
      await assert.rejects(handoff(MISSING, [MISSING], options), (error) => {
        assert.ok(error instanceof TypeError, `${trace}: a TypeError`);
        assert.equal(error.code, code, `${trace}: code`);
        assert.equal(error.message, message, `${trace}: message`);
        return true;
      }, trace);
      for (const kept of [0, 1, 2, fd]) {
        assert.equal(closeOnExec(kept), true, `${trace}: descriptor ${kept} still close-on-exec`);
      }
    }
  } finally {
    fs.closeSync(fd);
  }
});

test('a terminal stdin is handed over cooked and blocking, and is raw again after a failure', () => {
  const onTerminal = (mode) =>
    checked(
      spawnSync('python3', ['-B', fixture('on_terminal.py'), process.execPath, fixture('terminal.js'), mode], spawnOptions(['ignore', 'pipe', 'pipe'])),
    );
  const nonBlocking = (shown, label) => (flagsIn(shown, label) & O_NONBLOCK) !== 0;
  // `own` is descriptor 0 of the Node that stays after the failure, where
  // it is non-blocking again as Node opened it.
  const rows = [
    { mode: 'raw', canonical: true, rejected: false, flags: { flags: false } },
    { mode: 'untouched', canonical: true, rejected: false, flags: { flags: false } },
    { mode: 'raw-fails', canonical: false, rejected: true, flags: { 'own flags': true } },
  ];
  for (const { mode, canonical, rejected, flags } of rows) {
    const result = onTerminal(mode);
    const shown = result.stdout;
    assert.equal(result.stderr, '', mode);
    assert.equal(result.status, 0, `${mode}: status; the terminal showed\n${shown}`);
    const setting = /(?:^|\s)(-?)icanon(?:\s|$)/m.exec(shown);
    assert.notEqual(setting, null, `${mode}: stty output\n${shown}`);
    assert.equal(setting[1] === '', canonical, `${mode}: canonical mode\n${shown}`);
    assert.equal(shown.includes(`rejected: ${ENOENT}`), rejected, `${mode}: rejection\n${shown}`);
    for (const [label, expected] of Object.entries(flags)) {
      assert.equal(nonBlocking(shown, label), expected, `${mode}: ${label} non-blocking\n${shown}`);
    }
  }
});

test('the program gets its standard descriptors blocking, whether Node opened them or not', () => {
  // Node opens a pipe or socket non-blocking; a bare execvp passes that on,
  // and a program's write to a full pipe then fails with EAGAIN.
  const rows = [
    { mode: 'untouched', fd: 1, nonBlocking: false },
    { mode: 'opened', fd: 1, nonBlocking: false },
    { mode: 'opened', fd: 2, nonBlocking: false },
    { mode: 'untouched', fd: 0, nonBlocking: false },
    { mode: 'opened', fd: 0, nonBlocking: false },
    { mode: 'bare', fd: 1, nonBlocking: true },
    { mode: 'bare', fd: 0, nonBlocking: true },
  ];
  for (const { mode, fd, nonBlocking } of rows) {
    const trace = `${mode} descriptor ${fd}`;
    const result = checked(
      spawnSync(process.execPath, [fixture('stdio_flags.js'), mode, String(fd)], spawnOptions(['pipe', 'pipe', 'pipe'])),
    );
    assert.equal(result.stderr, '', trace);
    assert.equal(result.status, 0, trace);
    assert.equal((flagsIn(result.stdout) & O_NONBLOCK) !== 0, nonBlocking, trace);
  }
});

test('exec-handoff/handoff gives require and import the same function', () => {
  const script = `
    import { createRequire } from 'node:module';
    import { handoff } from 'exec-handoff/handoff';
    import namespace from 'exec-handoff/handoff';
    const required = createRequire(${JSON.stringify(path.join(paths.root, 'package.json'))})('exec-handoff/handoff');
    process.stdout.write(JSON.stringify({
      type: typeof handoff,
      same: handoff === required.handoff && namespace.handoff === handoff,
      keys: Object.keys(required),
    }));
  `;
  const result = checked(
    spawnSync(process.execPath, ['--input-type=module', '-e', script], spawnOptions(['ignore', 'pipe', 'pipe'])),
  );
  assert.equal(result.stderr, '');
  assert.deepEqual(JSON.parse(result.stdout), { type: 'function', same: true, keys: ['handoff'] });
});
