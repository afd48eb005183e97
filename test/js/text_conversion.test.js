'use strict';

// The first argument of execvp read as text: the reason that describes a
// value which is not a string, and what happens when describing it runs
// JavaScript that throws or misbehaves.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths.js');
const { caught, assertModuleError, converting } = require('./support/errors.js');

const { named, nameThrows } = require('./support/functions.js');

const { execvp } = require(paths.shipped);

test('a value that is not a string is described by its kind and printable form', () => {
  const rows = [
    { trace: 'integer', value: 42, rendering: 'Number 42 ' },
    { trace: 'fraction', value: 1.5, rendering: 'Number 1.5 ' },
    { trace: 'negative zero prints as its string form', value: -0, rendering: 'Number 0 ' },
    { trace: 'NaN', value: NaN, rendering: 'Number NaN ' },
    { trace: 'true', value: true, rendering: 'Boolean true ' },
    { trace: 'false', value: false, rendering: 'Boolean false ' },
    { trace: 'undefined', value: undefined, rendering: 'Undefined' },
    { trace: 'null', value: null, rendering: 'Null' },
    { trace: 'symbol, whatever its description', value: Symbol('s'), rendering: 'Symbol' },
    { trace: 'BigInt', value: 10n, rendering: 'Unknown' },
    { trace: 'object', value: { a: 1 }, rendering: 'Object {"a":1}' },
    { trace: 'array', value: [1, 2], rendering: 'Object [1,2]' },
    { trace: 'boxed string', value: new String('ls'), rendering: 'Object "ls"' },
    { trace: 'toJSON result', value: { toJSON: () => 'mine' }, rendering: 'Object "mine"' },
    { trace: 'non-ASCII JSON', value: { k: 'é→😀' }, rendering: 'Object {"k":"é→😀"}' },
    { trace: 'named function', value: function foo() {}, rendering: 'function foo(..) ' },
    { trace: 'class', value: class Launcher {}, rendering: 'function Launcher(..) ' },
    { trace: 'empty name', value: named(''), rendering: 'function anonymous(..) ' },
  ];
  for (const { trace, value, rendering } of rows) {
    assertModuleError(() => execvp(value, []), {
      code: 'StringExpected',
      message: converting(rendering),
    }, trace);
  }
});

test('a missing first argument reads as undefined', () => {
  assertModuleError(() => execvp(), {
    code: 'StringExpected',
    message: converting('Undefined'),
  }, 'no arguments');
});

test('an Error thrown while describing reaches the caller as the same object', () => {
  const cycle = {};
  cycle.self = cycle;
  let fromStringify;
  try {
    JSON.stringify(cycle);
  } catch (error) {
    fromStringify = error;
  }

  const thrownByToJSON = new RangeError('toJSON refused');
  const thrownByName = new TypeError('name refused');
  const nameGetter = function () {};
  Object.defineProperty(nameGetter, 'name', {
    get() {
      throw thrownByName;
    },
  });

  const rows = [
    { trace: 'throwing toJSON', value: { toJSON() { throw thrownByToJSON; } }, same: thrownByToJSON },
    { trace: 'throwing name getter', value: nameGetter, same: thrownByName },
  ];
  for (const { trace, value, same } of rows) {
    const error = caught(() => execvp(value, []), trace);
    assert.equal(error, same, `${trace}: identical object`);
    assert.equal(Object.hasOwn(error, 'code'), false, `${trace}: no code added`);
  }

  // The engine makes a new TypeError on each stringify of a cycle, so this
  // one is compared by its class and text.
  const error = caught(() => execvp(cycle, []), 'cycle');
  assert.equal(Object.getPrototypeOf(error), TypeError.prototype, 'cycle: a TypeError');
  assert.equal(error.message, fromStringify.message, 'cycle: JSON.stringify\'s message');
  assert.equal(Object.hasOwn(error, 'code'), false, 'cycle: no code added');
});

test('a thrown value that is not an Error becomes a GenericFailure with its string form', () => {
  const rows = [
    { trace: 'plain object', thrown: { why: 'no' }, message: '[object Object]' },
    { trace: 'object with its own toString', thrown: { toString: () => 'custom' }, message: 'custom' },
    { trace: 'string', thrown: 'boom', message: 'boom' },
    { trace: 'empty string', thrown: '', message: '' },
    { trace: 'number', thrown: 7, message: '7' },
    { trace: 'undefined', thrown: undefined, message: 'undefined' },
    { trace: 'null', thrown: null, message: 'null' },
    { trace: 'boolean', thrown: false, message: 'false' },
  ];
  for (const { trace, thrown, message } of rows) {
    const viaToJSON = { toJSON() { throw thrown; } };
    assertModuleError(() => execvp(viaToJSON, []), { code: 'GenericFailure', message }, `toJSON, ${trace}`);
    assertModuleError(() => execvp(nameThrows(thrown), []), { code: 'GenericFailure', message }, `name, ${trace}`);
  }
});

test('a string form that throws in turn: that second exception reaches the caller', () => {
  const second = new Error('toString refused');
  const thrown = { toString() { throw second; } };
  const error = caught(() => execvp({ toJSON() { throw thrown; } }, []), 'toString throws');
  assert.equal(error, second);
});

test('a description step that gives no string fails with that read\'s status and no reason', () => {
  const rows = [
    { trace: 'toJSON gives undefined', value: { toJSON: () => undefined }, code: 'StringExpected' },
    { trace: 'name is a number', value: named(5), code: 'StringExpected' },
    { trace: 'name is an object', value: named({}), code: 'StringExpected' },
  ];
  for (const { trace, value, code } of rows) {
    assertModuleError(() => execvp(value, []), { code, message: '' }, trace);
  }
});

test('JSON.stringify is looked up on every call, replaced or broken', (t) => {
  const original = JSON.stringify;
  t.after(() => {
    JSON.stringify = original;
  });
  const seen = [];
  JSON.stringify = (value) => {
    seen.push(value);
    return 'replaced';
  };
  const value = { a: 1 };
  assertModuleError(() => execvp(value, []), {
    code: 'StringExpected',
    message: converting('Object replaced'),
  }, 'replacement');
  assert.deepEqual(seen, [value], 'the replacement was called once with the value');
  assert.equal(seen[0], value);

  // The host refuses to call a non-function with napi_invalid_arg.
  for (const [trace, replacement] of [['number', 5], ['undefined', undefined], ['object', {}]]) {
    JSON.stringify = replacement;
    assertModuleError(() => execvp({}, []), { code: 'InvalidArg', message: '' }, `stringify is ${trace}`);
  }

  JSON.stringify = original;
  assertModuleError(() => execvp({ a: 1 }, []), {
    code: 'StringExpected',
    message: converting('Object {"a":1}'),
  }, 'restored');
});

test('an exception thrown by the JSON or stringify lookup itself reaches the caller unchanged', (t) => {
  const json = Object.getOwnPropertyDescriptor(globalThis, 'JSON');
  const stringify = Object.getOwnPropertyDescriptor(JSON, 'stringify');
  t.after(() => {
    Object.defineProperty(globalThis, 'JSON', json);
    Object.defineProperty(JSON, 'stringify', stringify);
  });

  // The host's own TypeError from reading a property of undefined is left
  // pending, and a pending exception wins over the module's reason.
  Object.defineProperty(globalThis, 'JSON', { value: undefined, configurable: true, writable: true });
  const error = caught(() => execvp({}, []), 'JSON is undefined');
  assert.equal(Object.getPrototypeOf(error), TypeError.prototype, 'JSON is undefined: a TypeError');
  assert.equal(Object.hasOwn(error, 'code'), false, 'JSON is undefined: no code');
  Object.defineProperty(globalThis, 'JSON', json);

  const thrown = 'stringify getter refused';
  Object.defineProperty(JSON, 'stringify', { get() { throw thrown; }, configurable: true });
  assert.equal(caught(() => execvp({}, []), 'stringify getter'), thrown, 'stringify getter: the thrown value');
});

test('a describe step may call the module again without disturbing the outer call', () => {
  let inner;
  const value = {
    toJSON() {
      inner = caught(() => execvp(42, []), 'nested');
      return 'outer';
    },
  };
  assertModuleError(() => execvp(value, []), {
    code: 'StringExpected',
    message: converting('Object "outer"'),
  }, 'outer call');
  assert.equal(inner.code, 'StringExpected', 'nested code');
  assert.equal(inner.message, converting('Number 42 '), 'nested message');
});
