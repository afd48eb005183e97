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

// The shape of an Error with this code (null: none) and message.
const thrown = (code, message) => ({ isError: true, code, message });

// The first reason form of a failed string conversion.
const converting = (rendering) =>
  `Failed to convert JavaScript value \`${rendering}\` into native type \`std::string\``;

module.exports = { caught, assertModuleError, shape, thrown, converting };
