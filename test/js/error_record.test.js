'use strict';

// A thrown value carried to another thread: recordOf() on one side, a
// structured clone (what a channel does to it), fromRecord() on the other.
// What arrives must look to its caller as the thrown value did.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const paths = require('./support/paths.js');
const { fullShape } = require('./support/errors.js');

const { recordOf, fromRecord } = require(path.join(paths.root, 'lib', 'errors', 'error_record.js'));

const carried = (value) => fromRecord(structuredClone(recordOf(value)));

function systemError() {
  const cause = new Error('execve failed with code ENOENT: No such file or directory');
  Object.assign(cause, { code: 'ENOENT', errno: 2, syscall: 'execve' });
  const error = new Error("ENOENT: No such file or directory, execve 'prog'", { cause });
  Object.assign(error, { errno: -2, code: 'ENOENT', syscall: 'execve', path: 'prog', fd: 7 });
  return error;
}

function withCode(error, code) {
  Object.defineProperty(error, 'code', { value: code, enumerable: true, writable: true, configurable: true });
  return error;
}

test('an error comes back with its class, message, stack and every own property as it was', () => {
  const cyclic = new Error('its own cause');
  cyclic.cause = cyclic;
  const frozen = Object.freeze(Object.assign(new RangeError('frozen'), { limit: 3 }));
  const rows = [
    { trace: 'a system error with an Error as cause', value: systemError() },
    {
      trace: 'a cause that is a plain record',
      value: new Error('failed', { cause: { code: 'EBADF', errno: 9, syscall: 'fcntl', fd: 999, description: 'Bad file number' } }),
    },
    { trace: "a TypeError with Node's code", value: withCode(new TypeError('The "file" argument must be of type string'), 'ERR_INVALID_ARG_TYPE') },
    { trace: 'an AggregateError and its errors', value: new AggregateError([systemError(), 'not an error'], 'two failed') },
    { trace: 'an error that is its own cause', value: cyclic },
    { trace: 'a frozen error', value: frozen },
    { trace: 'values a clone carries', value: Object.assign(new Error('values'), { list: [1, 'two'], when: new Date(0), big: 10n, nothing: null, none: undefined }) },
  ];
  for (const { trace, value } of rows) {
    const back = carried(value);
    assert.deepEqual(fullShape(back), fullShape(value), trace);
    assert.equal(back.stack, value.stack, `${trace}: the whole stack`);
    assert.equal(Object.getPrototypeOf(back), Object.getPrototypeOf(value), trace);
  }
  const back = carried(cyclic);
  assert.equal(back.cause, back, 'the cycle is one object again');
});

test('what a clone cannot carry is left out, and the rest still arrives', () => {
  class HandoffError extends Error {}
  HandoffError.prototype.name = 'HandoffError';
  const rows = [
    {
      trace: 'a subclass comes back as the built-in class it extends, with its name',
      value: Object.assign(new HandoffError('sub'), { code: 'X' }),
      check: (back) => {
        assert.equal(Object.getPrototypeOf(back), Error.prototype);
        assert.equal(back.name, 'HandoffError');
        assert.equal(String(back), 'HandoffError: sub');
        assert.equal(back.code, 'X');
      },
    },
    {
      trace: 'a function, an object holding one, and a symbol-keyed property',
      value: Object.assign(new Error('odd'), { callback() {}, holder: { fn() {} }, kept: 1, [Symbol('s')]: 2 }),
      check: (back) => assert.deepEqual(Reflect.ownKeys(back).filter((key) => key !== 'stack').sort(), ['kept', 'message']),
    },
    {
      trace: 'a getter comes back as its value; one that throws is left out',
      value: Object.defineProperties(new Error('accessors'), {
        errno: { get: () => -13, set() {}, enumerable: true, configurable: true },
        broken: { get: () => { throw new Error('no'); }, enumerable: true, configurable: true },
      }),
      check: (back) => {
        assert.deepEqual(Reflect.getOwnPropertyDescriptor(back, 'errno'), { value: -13, writable: true, enumerable: true, configurable: true });
        assert.equal(Object.hasOwn(back, 'broken'), false);
      },
    },
  ];
  for (const { trace, value, check } of rows) {
    const back = carried(value);
    assert.ok(back instanceof Error, trace);
    assert.equal(back.message, value.message, trace);
    check(back);
  }
});

test('a thrown value that is not an error comes back as itself, or as its text when no clone can carry it', () => {
  const rows = [
    { trace: 'a string', value: 'plain text', expected: 'plain text' },
    { trace: 'a number', value: 42, expected: 42 },
    { trace: 'undefined', value: undefined, expected: undefined },
    { trace: 'a plain object', value: { code: 'E', list: [1] }, expected: { code: 'E', list: [1] } },
    { trace: 'a symbol', value: Symbol('thrown'), expected: 'Symbol(thrown)' },
    { trace: 'a function', value: function thrower() {}, expected: 'function thrower() {}' },
  ];
  for (const { trace, value, expected } of rows) assert.deepEqual(carried(value), expected, trace);
});
