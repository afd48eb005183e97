'use strict';

// The second argument of execvp read as a list of texts, the zero-byte
// check of both arguments, and which failure wins when several things are
// wrong: reading comes wholly before converting, the file before the list.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');
const { caught, assertModuleError, converting } = require('./support/errors.js');

const { execvp } = require(paths.shipped);

// Never an executable: a call that wrongly got as far as the system call
// fails with ENOENT instead of replacing the test runner.
const MISSING = '/nonexistent/exec-handoff-test';
const ENOENT = 'execvp failed with code ENOENT: No such file or directory';

const NOT_AN_ARRAY = { code: 'InvalidArg', message: 'Given napi value is not an array' };
const INVALID_STRING = { code: 'GenericFailure', message: 'Invalid string' };

// An array of the given elements followed by a getter that counts its reads.
function watchedArray(...before) {
  const watched = { reads: 0, array: [...before] };
  Object.defineProperty(watched.array, before.length, {
    get() {
      watched.reads += 1;
      return 'x';
    },
    enumerable: true,
  });
  return watched;
}

test('a second argument that is not an array', () => {
  const rows = [
    { trace: 'string', args: [MISSING, 'ls'] },
    { trace: 'object with a length', args: [MISSING, { length: 1, 0: 'ls' }] },
    { trace: 'typed array', args: [MISSING, new Uint8Array(2)] },
    { trace: 'arguments object', args: [MISSING, (function () { return arguments; })('ls')] },
    { trace: 'proxy of an array', args: [MISSING, new Proxy(['ls'], {})] },
    { trace: 'undefined', args: [MISSING, undefined] },
    { trace: 'null', args: [MISSING, null] },
    { trace: 'missing', args: [MISSING] },
  ];
  for (const { trace, args } of rows) {
    assertModuleError(() => execvp(...args), NOT_AN_ARRAY, trace);
  }
});

test('an element that is not a string fails with its own reason, naming no index', () => {
  const sparse = ['a'];
  sparse[2] = 'c';
  const rows = [
    { trace: 'number after a string', args: ['a', 1], rendering: 'Number 1 ' },
    { trace: 'first element', args: [null, 'a'], rendering: 'Null' },
    { trace: 'hole in a sparse array', args: sparse, rendering: 'Undefined' },
    { trace: 'object element', args: ['a', { b: [2] }], rendering: 'Object {"b":[2]}' },
    { trace: 'boxed string element', args: [new String('a')], rendering: 'Object "a"' },
  ];
  for (const { trace, args, rendering } of rows) {
    assertModuleError(() => execvp(MISSING, args), {
      code: 'StringExpected',
      message: converting(rendering),
    }, trace);
  }
});

test('the first failing element stops the read: later elements are not read', () => {
  const watched = watchedArray(42);
  assertModuleError(() => execvp(MISSING, watched.array), {
    code: 'StringExpected',
    message: converting('Number 42 '),
  }, 'bad element 0');
  assert.equal(watched.reads, 0, 'element 1 was not read');
});

test('a bad first argument means the second is not read at all', () => {
  const bad = watchedArray();
  assertModuleError(() => execvp(42, bad.array), {
    code: 'StringExpected',
    message: converting('Number 42 '),
  }, 'bad file');
  assert.equal(bad.reads, 0, 'no element read after a bad file');

  // The same array is read when the file is good, so the count can move.
  const good = watchedArray();
  assertModuleError(() => execvp(MISSING, good.array), { code: 'GenericFailure', message: ENOENT }, 'good file');
  assert.equal(good.reads, 1, 'element read once after a good file');
});

test('an element getter that throws: that very exception reaches the caller', () => {
  const thrownError = new Error('element refused');
  for (const [trace, thrown] of [['Error', thrownError], ['string', 'refused'], ['undefined', undefined]]) {
    const array = ['a', 'b'];
    Object.defineProperty(array, 1, { get() { throw thrown; } });
    const error = caught(() => execvp(MISSING, array), trace);
    assert.equal(error, thrown, `${trace}: the thrown value itself`);
  }
  assert.equal(Object.hasOwn(thrownError, 'code'), false, 'no code added to the Error');
});

test('the length is read once: elements removed by an earlier getter read as undefined', () => {
  const array = ['a', 'b', 'c'];
  Object.defineProperty(array, 0, {
    get() {
      array.length = 1;
      return 'a';
    },
  });
  assertModuleError(() => execvp(MISSING, array), {
    code: 'StringExpected',
    message: converting('Undefined'),
  }, 'shortened');
  assert.equal(array.length, 1, 'the getter ran');

  // Growing the array does not add steps either: the call gets as far as
  // the system call with the three texts it counted.
  const growing = ['a', 'b', 'c'];
  Object.defineProperty(growing, 0, {
    get() {
      growing.push(42);
      return 'a';
    },
  });
  assertModuleError(() => execvp(MISSING, growing), { code: 'GenericFailure', message: ENOENT }, 'grown');
  assert.equal(growing.length, 4, 'the getter ran');
});

test('a huge sparse array fails at its first hole without reserving room for its length', () => {
  // In a child: reserving 2**32 - 1 entries up front would end the process.
  const result = runNode(`
    const { execvp } = require(paths.shipped);
    const array = [];
    array.length = 2 ** 32 - 1;
    const before = process.memoryUsage().rss;
    try { execvp(${JSON.stringify(MISSING)}, array); } catch (error) {
      console.log(JSON.stringify({ code: error.code, message: error.message,
        grownMiB: (process.memoryUsage().rss - before) / 2 ** 20 }));
    }
  `);
  assert.equal(result.status, 0, result.stderr);
  const outcome = JSON.parse(result.stdout);
  assert.equal(outcome.code, 'StringExpected');
  assert.equal(outcome.message, converting('Undefined'));
  assert.ok(outcome.grownMiB < 16, `rss grew by ${outcome.grownMiB} MiB`);
});

test('a zero byte in the file or an entry: Invalid string', () => {
  const rows = [
    { trace: 'file', args: ['a\0b', ['a']] },
    { trace: 'file is one zero byte', args: ['\0', []] },
    { trace: 'first entry', args: [MISSING, ['a\0b']] },
    { trace: 'later entry', args: [MISSING, ['a', 'b', 'c\0']] },
    { trace: 'file and entry both', args: ['a\0b', ['c\0d']] },
  ];
  for (const { trace, args } of rows) {
    assertModuleError(() => execvp(...args), INVALID_STRING, trace);
  }
});

test('reading both arguments comes before converting either', () => {
  const rows = [
    { trace: 'zero byte in file, list not an array', args: ['a\0b', 'ls'], expected: NOT_AN_ARRAY },
    { trace: 'zero byte in file, list missing', args: ['a\0b'], expected: NOT_AN_ARRAY },
    {
      trace: 'zero byte in file, bad element later',
      args: ['a\0b', ['ok', 7]],
      expected: { code: 'StringExpected', message: converting('Number 7 ') },
    },
    {
      trace: 'zero byte in entry 0, bad element 1',
      args: [MISSING, ['a\0', true]],
      expected: { code: 'StringExpected', message: converting('Boolean true ') },
    },
    {
      trace: 'bad file, list not an array',
      args: [Symbol('f'), 'ls'],
      expected: { code: 'StringExpected', message: converting('Symbol') },
    },
  ];
  for (const { trace, args, expected } of rows) {
    assertModuleError(() => execvp(...args), expected, trace);
  }
});

test('arguments beyond the second are ignored', () => {
  assertModuleError(() => execvp(MISSING, [], 42, 'more'), { code: 'GenericFailure', message: ENOENT }, 'four arguments');
});
