'use strict';

// Assertions on what a call throws, shared by the tests.

const assert = require('node:assert/strict');

// What `fn` threw; a call that returns fails the test with the row's trace
// and what it returned.
function caught(fn, trace = 'the call') {
  let returned;
  try {
    returned = fn();
  } catch (error) {
    return error;
  }
  assert.fail(`${trace}: nothing was thrown, it returned ${String(returned)}`);
}

// A plain Error made by the module, with exactly this code and message.
function assertModuleError(fn, { code, message }, trace) {
  const error = caught(fn, trace);
  assert.equal(Object.getPrototypeOf(error), Error.prototype, `${trace}: a plain Error`);
  assert.equal(error.code, code, `${trace}: code`);
  assert.equal(error.message, message, `${trace}: message`);
}

// What a caller can see of a thrown value. `code: null` means the thrown
// object has no code property at all.
function shape(error) {
  return {
    isError: error instanceof Error,
    code: Object.hasOwn(error, 'code') ? error.code : null,
    message: error.message,
  };
}

// Everything a caller can see of a value: its class, whether it is an
// Error, whether it can take new properties, each own property with its attributes, and the objects among the
// values (a cause) the same way; a stack by its first line, which is the
// message (its frames are the thread's that made it). An object met again is
// named by the order in which it was first met.
function fullShape(value, seen = new Map()) {
  if (typeof value !== 'object' || value === null) return { value: typeof value === 'symbol' ? String(value) : value };
  if (seen.has(value)) return { seen: seen.get(value) };
  seen.set(value, seen.size);
  const properties = {};
  for (const key of Reflect.ownKeys(value)) {
    const descriptor = Reflect.getOwnPropertyDescriptor(value, key);
    const accessor = !('value' in descriptor);
    let inner;
    try {
      inner = accessor ? value[key] : descriptor.value;
    } catch {
      inner = 'the getter threw';
    }
    properties[String(key)] = {
      enumerable: descriptor.enumerable,
      configurable: descriptor.configurable,
      ...(accessor ? { accessor: true, settable: descriptor.set !== undefined } : { writable: descriptor.writable }),
      ...(key === 'stack' ? { firstLine: String(inner).split('\n')[0] } : fullShape(inner, seen)),
    };
  }
  return { class: value.constructor?.name, isError: value instanceof Error, extensible: Object.isExtensible(value), properties };
}

// The shape of an Error with this code (null: none) and message.
const thrown = (code, message) => ({ isError: true, code, message });

// The first reason form of a failed string conversion.
const converting = (rendering) =>
  `Failed to convert JavaScript value \`${rendering}\` into native type \`std::string\``;

module.exports = { caught, assertModuleError, shape, fullShape, thrown, converting };
