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
const { flagsIn } = require('./support/descriptors.js');

const { handoff } = require(path.join(paths.root, 'handoff.js'));

const fixtures = path.join(__dirname, 'fixtures', 'handoff');
const fixture = (name) => path.join(fixtures, name);

const BYTES = 8 * 1024 * 1024;
const MISSING = 'exec-handoff-no-such-program';
const ENOENT = `ENOENT: no such file or directory, execve '${MISSING}'`;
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

test('a failed start rejects with a system error and leaves the process exactly as it was', () => {
  const notExecutable = fixture('read_fds.js');
  // libuv's wording in the message, as Node's own calls have it; the
  // kernel's in the native record.
  const missing = (syscall, target) => `ENOENT: no such file or directory, ${syscall} ${target}`;
  const KERNEL = { ENOENT: 'No such file or directory', EACCES: 'Permission denied', EBADF: 'Bad file number' };
  const rows = [
    { trace: 'missing program', file: MISSING, keep: ['opened'], code: 'ENOENT', errno: -2, syscall: 'execve', message: missing('execve', `'${MISSING}'`) },
    { trace: 'missing program after a change of directory', file: MISSING, cwd: '/', keep: ['opened', 1], code: 'ENOENT', errno: -2, syscall: 'execve', message: missing('execve', `'${MISSING}'`) },
    { trace: 'a directory', file: '/', keep: ['opened'], code: 'EACCES', errno: -13, syscall: 'execve', message: "EACCES: permission denied, execve '/'" },
    { trace: 'a file without execute permission', file: notExecutable, keep: [], code: 'EACCES', errno: -13, syscall: 'execve', message: `EACCES: permission denied, execve '${notExecutable}'` },
    { trace: 'missing directory', file: 'sh', cwd: '/exec-handoff-no-such-directory', keep: ['opened'], code: 'ENOENT', errno: -2, syscall: 'chdir', path: '/exec-handoff-no-such-directory', message: missing('chdir', "'/exec-handoff-no-such-directory', starting 'sh'") },
    // Found while saving, before anything changed.
    { trace: 'kept descriptor not open', file: 'sh', keep: ['opened', 999_999], code: 'EBADF', errno: -9, syscall: 'fcntl', message: "EBADF: bad file descriptor, fcntl 999999, starting 'sh'" },
  ];
  for (const { trace, file, cwd, keep, code, errno, syscall, path: subject = file, message } of rows) {
    const args = [fixture('failure.js'), JSON.stringify({ file, cwd, keep })];
    const result = checked(spawnSync(process.execPath, args, spawnOptions(['pipe', 'pipe', 'pipe'])));
    assert.equal(result.stderr, '', trace);
    assert.equal(result.status, 0, trace);
    const [before, line, after, end] = result.stdout.split('\n');
    assert.deepEqual([before, after, end], ['before', 'after', ''], trace);
    const report = JSON.parse(line);
    assert.deepEqual(
      report.error,
      {
        name: 'Error',
        code,
        errno,
        syscall,
        path: subject,
        message,
        // The native record: the C value, and the kernel's wording.
        cause: {
          code,
          errno: -errno,
          syscall,
          description: KERNEL[code],
          ...(code === 'EBADF' ? { fd: 999_999 } : {}),
        },
      },
      trace,
    );
    // Non-blocking stdin and stdout (Node opened both), close-on-exec on
    // all four, SIGPIPE and SIGXFSZ ignored: all of it changed and put back.
    assert.notEqual(report.before.flags[0] & O_NONBLOCK, 0, `${trace}: stdin non-blocking to begin with`);
    assert.deepEqual(report.after, report.before, `${trace}: state afterwards`);
    assert.equal(report.openedInherited, false, `${trace}: a later spawn inherits the kept descriptor`);
  }
});

test('arguments are checked before anything is done, with the errors Node gives', async () => {
  const type = (name, expected, got) =>
    `The "${name}" ${name.includes('.') ? 'property' : 'argument'} must be ${expected}. Received ${got}`;
  const range = (name, wanted, got) => `The value of "${name}" is out of range. It must be ${wanted}. Received ${got}`;
  const FD_RANGE = '>= 0 && <= 2147483647';
  const KEY_RULE = "must have keys that are not empty and hold no '=' or null bytes";
  const rows = [
    { trace: 'file a number', args: [42, []], code: 'ERR_INVALID_ARG_TYPE', message: type('file', 'of type string', 'type number (42)') },
    { trace: 'file missing', args: [], code: 'ERR_INVALID_ARG_TYPE', message: type('file', 'of type string', 'undefined') },
    { trace: 'file with a null byte', args: ['s\0h', ['sh']], code: 'ERR_INVALID_ARG_VALUE', message: "The argument 'file' must be a string without null bytes. Received 's\\x00h'" },
    // The first fault in argument order wins.
    { trace: 'file and args both wrong', args: [1, 2], code: 'ERR_INVALID_ARG_TYPE', message: type('file', 'of type string', 'type number (1)') },
    { trace: 'args array-like', args: [MISSING, { 0: 'sh', length: 1 }], code: 'ERR_INVALID_ARG_TYPE', message: type('args', 'an instance of Array', 'an instance of Object') },
    { trace: 'args[1] a number', args: [MISSING, ['sh', 42]], code: 'ERR_INVALID_ARG_TYPE', message: type('args[1]', 'of type string', 'type number (42)') },
    { trace: 'args[0] a long string holding a null byte', args: [MISSING, ['a'.repeat(200) + '\0']], code: 'ERR_INVALID_ARG_VALUE', message: `The argument 'args[0]' must be a string without null bytes. Received '${'a'.repeat(128 - 1)}...` },
    { trace: 'options null', args: [MISSING, [], null], code: 'ERR_INVALID_ARG_TYPE', message: type('options', 'of type object', 'null') },
    { trace: 'options an array', args: [MISSING, [], [3]], code: 'ERR_INVALID_ARG_TYPE', message: type('options', 'of type object', 'an instance of Array') },
    { trace: 'keepFds null', args: [MISSING, [], { keepFds: null }], code: 'ERR_INVALID_ARG_TYPE', message: type('options.keepFds', 'an instance of Array', 'null') },
    { trace: 'entry a string', args: [MISSING, [], { keepFds: ['3'] }], code: 'ERR_INVALID_ARG_TYPE', message: type('options.keepFds[0]', 'of type number', "type string ('3')") },
    { trace: 'entry a BigInt', args: [MISSING, [], { keepFds: [3n] }], code: 'ERR_INVALID_ARG_TYPE', message: type('options.keepFds[0]', 'of type number', 'type bigint (3n)') },
    // eslint-disable-next-line no-sparse-arrays -- the hole is the case
    { trace: 'entry a hole', args: [MISSING, [], { keepFds: [1, , 4] }], code: 'ERR_INVALID_ARG_TYPE', message: type('options.keepFds[1]', 'of type number', 'undefined') },
    { trace: 'entry a fraction', args: [MISSING, [], { keepFds: [3.5] }], code: 'ERR_OUT_OF_RANGE', message: range('options.keepFds[0]', 'an integer', '3.5') },
    { trace: 'entry NaN', args: [MISSING, [], { keepFds: [NaN] }], code: 'ERR_OUT_OF_RANGE', message: range('options.keepFds[0]', 'an integer', 'NaN') },
    { trace: 'entry negative', args: [MISSING, [], { keepFds: [1, -1] }], code: 'ERR_OUT_OF_RANGE', message: range('options.keepFds[1]', FD_RANGE, '-1') },
    { trace: 'entry just above int32', args: [MISSING, [], { keepFds: [2 ** 31] }], code: 'ERR_OUT_OF_RANGE', message: range('options.keepFds[0]', FD_RANGE, '2147483648') },
    { trace: 'entry far above int32', args: [MISSING, [], { keepFds: [2 ** 40] }], code: 'ERR_OUT_OF_RANGE', message: range('options.keepFds[0]', FD_RANGE, '1_099_511_627_776') },
    { trace: 'keepFds before env', args: [MISSING, [], { keepFds: [-1], env: null }], code: 'ERR_OUT_OF_RANGE', message: range('options.keepFds[0]', FD_RANGE, '-1') },
    { trace: 'env null', args: [MISSING, [], { env: null }], code: 'ERR_INVALID_ARG_TYPE', message: type('options.env', 'of type object', 'null') },
    { trace: 'env value a number', args: [MISSING, [], { env: { PATH: '/bin', N: 1 } }], code: 'ERR_INVALID_ARG_TYPE', message: type('options.env.N', 'of type string', 'type number (1)') },
    { trace: 'env value under an odd key', args: [MISSING, [], { env: { 'A-B': true } }], code: 'ERR_INVALID_ARG_TYPE', message: type('options.env["A-B"]', 'of type string', 'type boolean (true)') },
    { trace: 'env value with a null byte', args: [MISSING, [], { env: { A: 'x\0' } }], code: 'ERR_INVALID_ARG_VALUE', message: "The property 'options.env.A' must be a string without null bytes. Received 'x\\x00'" },
    { trace: 'env key empty', args: [MISSING, [], { env: { '': 'x' } }], code: 'ERR_INVALID_ARG_VALUE', message: `The property 'options.env' ${KEY_RULE}. Received ''` },
    { trace: 'env key with =', args: [MISSING, [], { env: { 'A=B': 'x' } }], code: 'ERR_INVALID_ARG_VALUE', message: `The property 'options.env' ${KEY_RULE}. Received 'A=B'` },
    { trace: 'env key with a null byte', args: [MISSING, [], { env: { 'A\0': 'x' } }], code: 'ERR_INVALID_ARG_VALUE', message: `The property 'options.env' ${KEY_RULE}. Received 'A\\x00'` },
    { trace: 'env before cwd', args: [MISSING, [], { env: { A: 1 }, cwd: 1 }], code: 'ERR_INVALID_ARG_TYPE', message: type('options.env.A', 'of type string', 'type number (1)') },
    { trace: 'cwd a number', args: [MISSING, [], { cwd: 7 }], code: 'ERR_INVALID_ARG_TYPE', message: type('options.cwd', 'of type string', 'type number (7)') },
    { trace: 'cwd with a null byte', args: [MISSING, [], { cwd: '/\0' }], code: 'ERR_INVALID_ARG_VALUE', message: "The property 'options.cwd' must be a string without null bytes. Received '/\\x00'" },
  ];
  for (const { trace, args, code, message } of rows) {
    // A row that got through the checks would reach the missing program and
    // reject with ENOENT instead.
    await assert.rejects(handoff(...args), (error) => {
      assert.equal(error.name, code === 'ERR_OUT_OF_RANGE' ? 'RangeError' : 'TypeError', `${trace}: class`);
      assert.equal(error.code, code, `${trace}: code`);
      assert.equal(error.message, message, `${trace}: message`);
      return true;
    }, trace);
  }
});

test('a refused call rejects before the flush and the terminal are touched', () => {
  // A corked stdout is uncorked by the flush; a refused call leaves it as
  // it was.
  const script = `
    const { handoff } = require('exec-handoff/handoff');
    process.stdout.cork();
    process.stdout.write('held');
    handoff('sh', ['sh', 1]).catch((error) => {
      const corked = process.stdout.writableCorked;
      process.stdout.uncork();
      process.stderr.write(JSON.stringify({ code: error.code, corked }));
    });
  `;
  const result = checked(spawnSync(process.execPath, ['-e', script], spawnOptions(['ignore', 'pipe', 'pipe'])));
  assert.equal(result.stdout, 'held');
  assert.deepEqual(JSON.parse(result.stderr), { code: 'ERR_INVALID_ARG_TYPE', corked: 1 });
});

test('a terminal stdin is handed over cooked and blocking, even once ended, and is raw again after a failure', () => {
  const onTerminal = (mode, typed) =>
    checked(
      spawnSync('python3', ['-B', fixture('on_terminal.py'), process.execPath, fixture('terminal.js'), mode], {
        ...spawnOptions(['ignore', 'pipe', 'pipe']),
        env: { ...process.env, ON_TERMINAL_TYPE: typed ?? '' },
      }),
    );
  const nonBlocking = (shown, label) => (flagsIn(shown, label) & O_NONBLOCK) !== 0;
  // `own` is descriptor 0 of the Node that stays after the failure, where
  // it is non-blocking again as Node opened it.
  const rows = [
    { mode: 'raw', canonical: true, rejected: false, flags: { flags: false } },
    { mode: 'raw-after-child', canonical: true, rejected: false, flags: { flags: false } },
    { mode: 'raw-worker', canonical: true, rejected: false, flags: { flags: false } },
    { mode: 'untouched', canonical: true, rejected: false, flags: { flags: false } },
    { mode: 'raw-fails', canonical: false, rejected: true, flags: { 'own flags': true } },
    // Node no longer holds stdin once it has ended, and the descriptor is
    // still non-blocking: the program's first read would return at once.
    { mode: 'ended', typed: '\x04', canonical: true, rejected: false, flags: { flags: false } },
  ];
  for (const { mode, typed, canonical, rejected, flags } of rows) {
    const result = onTerminal(mode, typed);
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
  assert.deepEqual(JSON.parse(result.stdout), { type: 'function', same: true, keys: ['handoff', 'strategy'] });
});

test('the hand-over happens whatever the script did to its streams, options and directory', (t) => {
  const locked = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-locked-'));
  fs.chmodSync(locked, 0o700);
  t.after(() => fs.rmSync(locked, { recursive: true, force: true }));
  const start = "handoff('sh', ['sh', '-c', 'echo \"started in $(pwd) ${MARK-unset}\" >&2'])";
  const report = ".catch((error) => { require('node:fs').writeSync(2, `rejected ${error.message}\\n`); process.exit(3); })";
  const rows = [
    {
      trace: 'a write that fails on the next tick (the reader is gone)',
      script: `process.stdout.write('x'); ${start}${report};`,
      shell: '| true',
    },
    {
      trace: 'a wrapped write that drops its callback, with bytes pending',
      script: `process.stdout.write('x'.repeat(4 << 20)); process.stdout.write = () => true; ${start}${report};`,
      shell: '| (sleep 0.3; cat >/dev/null)',
    },
    {
      trace: 'a polluted Object.prototype and no options',
      script: `Object.prototype.env = { MARK: 'polluted' }; Object.prototype.cwd = '/nonexistent'; Object.prototype.keepFds = [999]; ${start}${report};`,
    },
    {
      // As after `sudo -u` from root's home: a shell's cd && exec works.
      trace: 'a cwd option, started in a directory this user cannot search',
      script: `handoff('sh', ['sh', '-c', 'echo "started in $(pwd) \${MARK-unset}" >&2'], { cwd: '/' })${report};`,
      cwd: locked,
      user: true,
      stderr: 'started in / unset\n',
    },
  ];
  // A script file, not -e: from -e, Node 24 and later read package.json in
  // the working directory, which the last row cannot search.
  const scriptFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-script-')), 'launch.js');
  fs.chmodSync(path.dirname(scriptFile), 0o755);
  t.after(() => fs.rmSync(path.dirname(scriptFile), { recursive: true, force: true }));
  for (const { trace, script, shell = '', cwd = paths.root, user, stderr = `started in ${cwd} unset\n` } of rows) {
    fs.writeFileSync(scriptFile, `const { handoff } = require(${JSON.stringify(path.join(paths.root, 'handoff.js'))}); ${script}`, { mode: 0o644 });
    const node = [process.execPath, scriptFile];
    const command = user ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', ...node] : node;
    const result = checked(
      spawnSync('bash', ['-c', `"$@" ${shell}`, 'bash', ...command], { ...spawnOptions(['ignore', 'pipe', 'pipe']), cwd }),
    );
    assert.equal(result.stderr, stderr, trace);
    assert.equal(result.status, 0, trace);
  }
});

test('under the permission model without child processes, handoff() refuses as spawnSync does, and execvp does not ask', (t) => {
  const flags = process.allowedNodeEnvironmentFlags;
  const model = ['--permission', '--experimental-permission'].find((flag) => flags.has(flag));
  if (model === undefined) {
    t.skip('this Node has no permission model');
    return;
  }
  const script = `
    const { handoff } = require('exec-handoff/handoff');
    const { spawnSync } = require('node:child_process');
    const shape = ({ constructor, code, permission, resource, message }) =>
      ({ name: constructor.name, code, permission, resource, message });
    let spawned;
    try { spawnSync('sh', ['sh']); } catch (error) { spawned = shape(error); }
    let raw;
    try { require('exec-handoff').execvp('exec-handoff-no-such-program', ['x']); } catch (error) { raw = shape(error); }
    handoff('sh', ['sh', '-c', 'echo started']).catch((error) => {
      process.stdout.write(JSON.stringify({ spawned, raw, handedOver: shape(error) }));
    });
  `;
  const args = [model, `--allow-fs-read=${paths.root}`, ...(flags.has('--allow-addons') ? ['--allow-addons'] : [])];
  const result = checked(spawnSync(process.execPath, [...args, '-e', script], spawnOptions(['ignore', 'pipe', 'pipe'])));
  assert.equal(result.status, 0, result.stderr);
  const { spawned, raw, handedOver } = JSON.parse(result.stdout);
  // The raw call reaches the C library, which finds no such program.
  assert.equal(raw.message, 'execvp failed with code ENOENT: No such file or directory');
  assert.equal(handedOver.code, 'ERR_ACCESS_DENIED');
  assert.deepEqual(
    { name: handedOver.name, permission: handedOver.permission, resource: handedOver.resource },
    { name: 'Error', permission: 'ChildProcess', resource: 'sh' },
  );
  assert.equal(spawned.code, 'ERR_ACCESS_DENIED');
});

test('input Node read ahead: given back on a file, and a warning whenever some may be lost', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-input-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const input = path.join(dir, 'input');
  fs.writeFileSync(input, 'first\nsecond\nthird\n');
  const entry = JSON.stringify(path.join(paths.root, 'handoff.js'));
  const start = "handoff('cat', ['cat']).catch((error) => { console.error(error); process.exit(3); })";
  // Takes the first line out of the stream and leaves the rest in it.
  const takeLine = `const { handoff } = require(${entry});
    process.stdin.once('readable', () => { process.stdin.read(6); ${start}; });`;
  const warning = (read, given) =>
    `ExecHandoffWarning: handoff(): Node has read ${read} bytes from stdin before the hand-over; ` +
    `the program does not see what the script read and did not consume${given}.`;
  const rows = [
    {
      trace: 'a file: the bytes the stream still holds are read again by the program',
      shell: `"$@" < ${input}`,
      stdout: 'second\nthird\n',
      stderr: warning(19, '; fd 0 is moved back over the 13 of them that process.stdin still held'),
    },
    {
      trace: 'a pipe: what Node read ahead is lost, and the warning says so',
      shell: `cat ${input} | "$@"`,
      stdout: '',
      stderr: warning(19, ''),
    },
    {
      trace: 'stdin never made: nothing read ahead, no warning',
      shell: `"$@" < ${input}`,
      script: `const { handoff } = require(${entry}); ${start};`,
      stdout: 'first\nsecond\nthird\n',
      stderr: null,
    },
  ];
  for (const { trace, shell, script = takeLine, stdout, stderr } of rows) {
    const result = checked(
      spawnSync('bash', ['-c', shell, 'bash', process.execPath, '-e', script], spawnOptions(['ignore', 'pipe', 'pipe'])),
    );
    assert.equal(result.status, 0, `${trace}: ${result.stderr}`);
    assert.equal(result.stdout, stdout, trace);
    if (stderr === null) {
      assert.equal(result.stderr, '', trace);
    } else {
      assert.ok(result.stderr.includes(`[EXEC_HANDOFF_STDIN_READ_AHEAD] ${stderr}`), `${trace}: ${result.stderr}`);
      assert.equal(result.stderr.match(/EXEC_HANDOFF_STDIN_READ_AHEAD/g).length, 1, `${trace}: one warning`);
    }
  }
});

test('a working directory that cannot be returned to after a failed start is reported, and the process runs on in cwd', (t) => {
  // Started where this user cannot search, the way back is the path alone,
  // and chdir to it is refused, as it would be for a shell's cd. A file that
  // is there but cannot run: the directory is entered for its execve.
  const locked = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-locked-'));
  fs.chmodSync(locked, 0o700);
  const scriptFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-script-')), 'fail.js');
  fs.chmodSync(path.dirname(scriptFile), 0o755);
  t.after(() => {
    fs.rmSync(locked, { recursive: true, force: true });
    fs.rmSync(path.dirname(scriptFile), { recursive: true, force: true });
  });
  fs.writeFileSync(
    scriptFile,
    `const { handoff } = require(${JSON.stringify(path.join(paths.root, 'handoff.js'))});
    // Asked first: Node keeps the answer until process.chdir.
    process.cwd();
    handoff('/etc/passwd', ['x'], { cwd: '/tmp' }).catch((error) => {
      const lost = error.directoryNotRestored;
      process.stdout.write(JSON.stringify({
        code: error.code, syscall: error.syscall, message: error.message, cwd: process.cwd(),
        lost: { code: lost.code, errno: lost.errno, syscall: lost.syscall, path: lost.path },
      }));
    });`,
    { mode: 0o644 },
  );
  const result = checked(
    spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, scriptFile], {
      ...spawnOptions(['ignore', 'pipe', 'pipe']),
      cwd: locked,
    }),
  );
  assert.equal(result.stderr, '');
  assert.deepEqual(JSON.parse(result.stdout), {
    code: 'EACCES',
    syscall: 'execve',
    message:
      "EACCES: permission denied, execve '/etc/passwd'; the working directory stays '/tmp': " +
      `EACCES: permission denied, chdir '${locked}'`,
    cwd: '/tmp',
    lost: { code: 'EACCES', errno: -13, syscall: 'chdir', path: locked },
  });
});
