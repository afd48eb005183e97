'use strict';

// doNotCloseOnExit(fd): the argument read, the refusal of numbers that are
// not exact 32-bit integers, the system call failures, and the flag itself as
// the kernel and a started program see it.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');
const descriptors = require.resolve('./support/descriptors.js');
const { O_CLOEXEC, descriptorFlags, closeOnExec } = require(descriptors);
const { caught } = require('./support/errors.js');

const { doNotCloseOnExit } = require(paths.shipped);

const EBADF = 'fcntl failed with code EBADF: Bad file number';
const reason = (kind) => `Failed to convert napi value ${kind} into native type \`int32_t\``;

// A descriptor of our own, with close-on-exec set as Node opens everything.
function openDescriptor() {
  return fs.openSync(__filename, 'r');
}

function assertError(error, code, message, trace) {
  assert.ok(error instanceof Error, `${trace}: an Error`);
  assert.equal(error.code, code, `${trace}: code`);
  assert.equal(error.message, message, `${trace}: message`);
  assert.ok(Object.hasOwn(error, 'code'), `${trace}: own code`);
}

// Runs `body` in a fresh Node whose descriptors no other test has touched.
// The body reports with report(value); the result is what it reported.
function inChild(body) {
  const result = runNode(`
    const { doNotCloseOnExit } = require(paths.shipped);
    const { descriptorFlags, closeOnExec } = require(${JSON.stringify(descriptors)});
    const fs = require('node:fs');
    const report = (value) => process.stdout.write(JSON.stringify(value));
    const attempt = (thunk) => {
      try { return { returned: String(thunk()) }; }
      catch (error) { return { code: error.code, message: error.message }; }
    };
    ${body}
  `);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  return JSON.parse(result.stdout);
}

test('a value that is not a Number is refused with its kind', () => {
  const bigint = 3n;
  const cases = [
    { trace: 'no argument', call: () => doNotCloseOnExit(), kind: 'Undefined' },
    { trace: 'undefined', call: () => doNotCloseOnExit(undefined), kind: 'Undefined' },
    { trace: 'null', call: () => doNotCloseOnExit(null), kind: 'Null' },
    { trace: 'boolean', call: () => doNotCloseOnExit(true), kind: 'Boolean' },
    { trace: 'string of digits', call: () => doNotCloseOnExit('3'), kind: 'String' },
    { trace: 'object', call: () => doNotCloseOnExit({ valueOf: () => 3 }), kind: 'Object' },
    { trace: 'boxed number', call: () => doNotCloseOnExit(new Number(3)), kind: 'Object' },
    { trace: 'array', call: () => doNotCloseOnExit([3]), kind: 'Object' },
    { trace: 'function', call: () => doNotCloseOnExit(() => 3), kind: 'Function' },
    { trace: 'symbol', call: () => doNotCloseOnExit(Symbol('fd')), kind: 'Symbol' },
    { trace: 'BigInt', call: () => doNotCloseOnExit(bigint), kind: 'Unknown' },
  ];
  for (const { trace, call, kind } of cases) {
    assertError(caught(call), 'NumberExpected', reason(kind), trace);
  }
});

test('a Number that is not an exact 32-bit integer is refused before any system call', () => {
  // Each row names the descriptor that the host's own int32 conversion would
  // have picked (NaN and the infinities give 0, fractions truncate, large
  // values wrap): that descriptor keeps close-on-exec. Descriptor 0 has it
  // from Node's start-up, `fd` from fs.openSync.
  const rows = [
    ['NaN', 'NaN', '0'],
    ['Infinity', 'Infinity', '0'],
    ['-Infinity', '-Infinity', '0'],
    ['-0.5', '-0.5', '0'],
    ['2 ** 32', '2 ** 32', '0'],
    ['fd + 0.5', 'fd + 0.5', 'fd'],
    ['2 ** 32 + fd', '2 ** 32 + fd', 'fd'],
    ['fd - 2 ** 32', 'fd - 2 ** 32', 'fd'],
    ['3.5', '3.5', 'null'],
    ['2 ** 31', '2 ** 31', 'null'],
    ['-(2 ** 31) - 1', '-(2 ** 31) - 1', 'null'],
    ['Number.MAX_VALUE', 'Number.MAX_VALUE', 'null'],
    ['Number.MIN_VALUE', 'Number.MIN_VALUE', '0'],
  ];
  const reports = inChild(`
    const fd = fs.openSync(${JSON.stringify(__filename)}, 'r');
    const rows = [${rows.map(([label, value, witness]) =>
      `{ label: ${JSON.stringify(label)}, value: ${value}, witness: ${witness} }`).join(',\n')}];
    report(rows.map(({ label, value, witness }) => {
      const before = witness === null ? null : closeOnExec(witness);
      const result = attempt(() => doNotCloseOnExit(value));
      const after = witness === null ? null : closeOnExec(witness);
      return { label, witness, before, after, result };
    }));
  `);
  assert.deepEqual(reports.map((row) => row.label), rows.map(([label]) => label));
  for (const { label, witness, before, after, result } of reports) {
    assert.deepEqual(result, { code: 'InvalidArg', message: reason('Number') }, label);
    if (witness !== null) {
      assert.equal(before, true, `${label}: descriptor ${witness} starts close-on-exec`);
      assert.equal(after, true, `${label}: descriptor ${witness} untouched`);
    }
  }
});

test('a number that names no open descriptor fails in fcntl with EBADF', () => {
  const closed = openDescriptor();
  fs.closeSync(closed);
  const cases = [
    { trace: '-1', fd: -1 },
    { trace: 'a closed descriptor', fd: closed },
    { trace: 'largest int32', fd: 2 ** 31 - 1 },
    { trace: 'smallest int32', fd: -(2 ** 31) },
  ];
  for (const { trace, fd } of cases) {
    assertError(caught(() => doNotCloseOnExit(fd)), 'GenericFailure', EBADF, trace);
  }
});

test('clears close-on-exec and leaves the other flags alone, also when called again', () => {
  const fd = openDescriptor();
  try {
    const before = descriptorFlags(fd);
    assert.equal(before & O_CLOEXEC, O_CLOEXEC, 'set by fs.openSync');
    assert.equal(doNotCloseOnExit(fd), undefined);
    assert.equal(descriptorFlags(fd), before & ~O_CLOEXEC, 'after the first call');
    assert.equal(doNotCloseOnExit(fd), undefined);
    assert.equal(descriptorFlags(fd), before & ~O_CLOEXEC, 'after the second call');
  } finally {
    fs.closeSync(fd);
  }
});

test('arguments after the first are ignored', () => {
  const fd = openDescriptor();
  try {
    assert.equal(doNotCloseOnExit(fd, 'extra', -1, {}), undefined);
    assert.equal(closeOnExec(fd), false);
    // A valid descriptor in second place does not rescue a bad first one.
    assertError(caught(() => doNotCloseOnExit(-1, fd)), 'GenericFailure', EBADF, '-1, fd');
    assertError(caught(() => doNotCloseOnExit('x', fd)), 'NumberExpected', reason('String'), "'x', fd");
  } finally {
    fs.closeSync(fd);
  }
});

test('the standard descriptors behave like any other, and -0 names descriptor 0', () => {
  const cases = [
    { trace: '0', value: '0', fd: 0 },
    { trace: '-0', value: '-0', fd: 0 },
    { trace: '1', value: '1', fd: 1 },
    { trace: '2', value: '2', fd: 2 },
  ];
  for (const { trace, value, fd } of cases) {
    const report = inChild(`
      const before = closeOnExec(${fd});
      const result = attempt(() => doNotCloseOnExit(${value}));
      report({ before, result, after: closeOnExec(${fd}) });
    `);
    assert.deepEqual(report, { before: true, result: { returned: 'undefined' }, after: false }, trace);
  }
});

test('a descriptor stays open in a program started afterwards only after the call', () => {
  const kept = openDescriptor();
  const left = openDescriptor();
  try {
    doNotCloseOnExit(kept);
    const probe = spawnSync(paths.execProbe, [], { encoding: 'utf8' });
    assert.equal(probe.status, 0, probe.stderr);
    const { fds } = JSON.parse(probe.stdout);
    assert.equal(fds[String(kept)], __filename, 'kept open');
    assert.equal(fds[String(left)], undefined, 'closed on exec');
  } finally {
    fs.closeSync(kept);
    fs.closeSync(left);
  }
});
