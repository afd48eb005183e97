'use strict';

// Failures of the Node-API calls behind execvp's argument conversion that
// JavaScript cannot provoke, reached through the fault-injection build: a
// failed call, a status beyond the known range, and string reads answered
// with bytes that are not well-formed UTF-8.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths.js');
const { caught, converting } = require('./support/errors.js');

const { execvp, faultInjection } = require(paths.fault);

const MISSING = '/nonexistent/exec-handoff-test';
const convertingRead = (rendering) =>
  `Failed to convert napi \`${rendering}\` into native type \`std::string\``;
const LOOKUP = 'Global named property lookup error';

afterEach(() => faultInjection('arm', ''));

function assertUnderPlan(plan, call, { code, message }, trace) {
  faultInjection('arm', plan);
  const error = caught(call, trace);
  faultInjection('arm', '');
  assert.equal(Object.getPrototypeOf(error), Error.prototype, `${trace}: a plain Error`);
  assert.equal(error.code, code, `${trace}: code`);
  assert.equal(error.message, message, `${trace}: message`);
}

function cycle() {
  const value = {};
  value.self = value;
  return value;
}

const hex = (text) => Buffer.from(text).toString('hex');

test('a described value whose bytes are not well-formed UTF-8', () => {
  // execvp(42, []): call 1 is the failed length query of 42, calls 2 and 3
  // read the string that 42 was coerced to.
  const read = (bytes) => `napi_get_value_string_utf8@2*2=bytes:${bytes}`;
  const invalid = (n, at) => `Failed to read utf8 string, invalid utf-8 sequence of ${n} bytes from index ${at}`;
  const incomplete = (at) => `Failed to read utf8 string, incomplete utf-8 byte sequence from index ${at}`;
  const rows = [
    { trace: 'byte FF', bytes: 'ff', message: invalid(1, 0) },
    { trace: 'byte F5 cannot begin', bytes: 'f5808080', message: invalid(1, 0) },
    { trace: 'lone continuation byte', bytes: '80', message: invalid(1, 0) },
    { trace: 'overlong lead C0 after ASCII', bytes: '41c080', message: invalid(1, 1) },
    { trace: 'overlong lead C1', bytes: 'c1bf', message: invalid(1, 0) },
    { trace: 'overlong three-byte form', bytes: 'e0809f', message: invalid(1, 0) },
    { trace: 'overlong four-byte form', bytes: 'f08fbfbf', message: invalid(1, 0) },
    { trace: 'surrogate D800', bytes: 'eda080', message: invalid(1, 0) },
    { trace: 'above U+10FFFF', bytes: 'f4908080', message: invalid(1, 0) },
    { trace: 'two-byte lead then ASCII', bytes: 'c341', message: invalid(1, 0) },
    { trace: 'three-byte form broken at its third byte', bytes: 'e28241', message: invalid(2, 0) },
    { trace: 'four-byte form broken at its fourth byte', bytes: 'f09f98f09f9880', message: invalid(3, 0) },
    { trace: 'fault after a well-formed prefix', bytes: `${hex('a€😀')}ff`, message: invalid(1, 8) },
    { trace: 'ends after a two-byte lead', bytes: 'c3', message: incomplete(0) },
    { trace: 'ends inside a three-byte form', bytes: '41e282', message: incomplete(1) },
    { trace: 'ends inside a four-byte form', bytes: `${hex('€')}f09f98`, message: incomplete(3) },
  ];
  for (const { trace, bytes, message } of rows) {
    assertUnderPlan(read(bytes), () => execvp(42, []), { code: 'InvalidArg', message }, trace);
  }

  // Well-formed bytes are taken as they stand, boundaries and zero bytes
  // included, and form the rendering.
  const accepted = [
    { trace: 'U+10FFFF', bytes: 'f48fbfbf', text: '\u{10FFFF}' },
    { trace: 'U+E000 after the surrogates', bytes: 'ee8080', text: '\uE000' },
    { trace: 'U+0080', bytes: 'c280', text: '\u0080' },
    { trace: 'zero byte inside', bytes: '410042', text: 'A\0B' },
  ];
  for (const { trace, bytes, text } of accepted) {
    assertUnderPlan(read(bytes), () => execvp(42, []), {
      code: 'StringExpected',
      message: converting(`Number ${text} `),
    }, trace);
  }
});

test('the same UTF-8 check covers JSON text and function names', () => {
  const message = 'Failed to read utf8 string, invalid utf-8 sequence of 1 bytes from index 2';
  const rows = [
    // Call 1 is the failed length query; the JSON text is calls 2 and 3.
    { trace: 'JSON text', call: () => execvp({}, []) },
    { trace: 'function name', call: () => execvp(function f() {}, []) },
    // Calls 1-2 read the file; 3 fails on element 0, whose JSON is 4 and 5.
    { trace: 'JSON text of an element', call: () => execvp(MISSING, [{}]), first: 4 },
  ];
  for (const { trace, call, first = 2 } of rows) {
    assertUnderPlan(`napi_get_value_string_utf8@${first}*2=bytes:7b22ff`, call, { code: 'InvalidArg', message }, trace);
  }
});

test('a failed string read of the argument itself', () => {
  const rows = [
    {
      trace: 'length query of the file fails',
      plan: 'napi_get_value_string_utf8@1=status:9',
      call: () => execvp('ls', []),
      expected: { code: 'GenericFailure', message: converting('String') },
    },
    {
      trace: 'content read of the file fails',
      plan: 'napi_get_value_string_utf8@2=status:9',
      call: () => execvp('ls', []),
      expected: { code: 'GenericFailure', message: convertingRead('String') },
    },
    {
      trace: 'content read fails with a status above the known range',
      plan: 'napi_get_value_string_utf8@2=status:23',
      call: () => execvp('ls', []),
      expected: { code: 'Unknown', message: convertingRead('String') },
    },
    {
      trace: 'content read of an element fails',
      plan: 'napi_get_value_string_utf8@6=status:1',
      call: () => execvp(MISSING, ['a', 'b']),
      expected: { code: 'InvalidArg', message: convertingRead('String') },
    },
    {
      // The length query is answered; the host then refuses to read 42.
      trace: 'content read of a number after an answered length query',
      plan: 'napi_get_value_string_utf8@1=bytes:3432',
      call: () => execvp(42, []),
      expected: { code: 'StringExpected', message: convertingRead('Number 42 ') },
    },
  ];
  for (const { trace, plan, call, expected } of rows) {
    assertUnderPlan(plan, call, expected, trace);
  }
});

test('a failed Node-API call while describing or reading the list', () => {
  const rows = [
    { trace: 'typeof', plan: 'napi_typeof@1=status:9', call: () => execvp(42, []), code: 'GenericFailure', message: '' },
    { trace: 'typeof, status above range', plan: 'napi_typeof@1=status:1024', call: () => execvp(42, []), code: 'Unknown', message: '' },
    { trace: 'coerce to string', plan: 'napi_coerce_to_string@1=status:2', call: () => execvp(true, []), code: 'ObjectExpected', message: '' },
    { trace: 'coerced length query', plan: 'napi_get_value_string_utf8@2=status:9', call: () => execvp(42, []), code: 'GenericFailure', message: '' },
    { trace: 'coerced content read', plan: 'napi_get_value_string_utf8@3=status:16', call: () => execvp(42, []), code: 'Closing', message: '' },
    { trace: 'global object', plan: 'napi_get_global@1=status:9', call: () => execvp({}, []), code: 'GenericFailure', message: 'Get global object from Env failed' },
    { trace: 'JSON lookup', plan: 'napi_get_named_property@1=status:4', call: () => execvp({}, []), code: 'NameExpected', message: LOOKUP },
    { trace: 'stringify lookup', plan: 'napi_get_named_property@2=status:9', call: () => execvp([], []), code: 'GenericFailure', message: LOOKUP },
    { trace: 'undefined receiver, its status dropped', plan: 'napi_get_undefined@1=status:5', call: () => execvp({}, []), code: 'GenericFailure', message: 'Get raw this failed' },
    { trace: 'call of stringify', plan: 'napi_call_function@1=status:5', call: () => execvp({}, []), code: 'FunctionExpected', message: '' },
    { trace: 'call of stringify, status above range', plan: 'napi_call_function@1=status:99', call: () => execvp({}, []), code: 'Unknown', message: '' },
    { trace: 'JSON text length query', plan: 'napi_get_value_string_utf8@2=status:3', call: () => execvp({}, []), code: 'StringExpected', message: '' },
    { trace: 'name lookup', plan: 'napi_get_named_property@1=status:5', call: () => execvp(function f() {}, []), code: 'FunctionExpected', message: '' },
    { trace: 'is array', plan: 'napi_is_array@1=status:9', call: () => execvp(MISSING, []), code: 'GenericFailure', message: 'Failed to check given napi value is array' },
    { trace: 'array length', plan: 'napi_get_array_length@1=status:8', call: () => execvp(MISSING, ['a']), code: 'ArrayExpected', message: 'Failed to get Array length' },
    { trace: 'element 0', plan: 'napi_get_element@1=status:9', call: () => execvp(MISSING, ['a', 'b']), code: 'GenericFailure', message: 'Failed to get element with index `0`' },
    { trace: 'element 1', plan: 'napi_get_element@2=status:2', call: () => execvp(MISSING, ['a', 'b']), code: 'ObjectExpected', message: 'Failed to get element with index `1`' },
    { trace: 'element, status above range', plan: 'napi_get_element@1=status:4096', call: () => execvp(MISSING, ['a']), code: 'Unknown', message: 'Failed to get element with index `0`' },
  ];
  for (const { trace, plan, call, code, message } of rows) {
    assertUnderPlan(plan, call, { code, message }, trace);
  }
});

test('no element is read of an empty list', () => {
  faultInjection('arm', '');
  caught(() => execvp(MISSING, []), 'empty list');
  assert.equal(faultInjection('count', 'napi_get_element'), 0);
});

test('a string converts with two reads and no type query', () => {
  faultInjection('arm', '');
  caught(() => execvp(MISSING, ['a', 'b']), 'strings');
  const counts = Object.fromEntries(
    ['napi_get_value_string_utf8', 'napi_typeof', 'napi_get_element'].map((name) => [name, faultInjection('count', name)]),
  );
  assert.deepEqual(counts, { napi_get_value_string_utf8: 6, napi_typeof: 0, napi_get_element: 2 });
});

test('a thrown object whose reference cannot be made: Create Error reference failed', () => {
  const rows = [
    { trace: 'cycle', value: cycle(), status: 9, code: 'GenericFailure' },
    { trace: 'toJSON throws an Error', value: { toJSON() { throw new Error('x'); } }, status: 8, code: 'ArrayExpected' },
    { trace: 'toJSON throws a plain object', value: { toJSON() { throw {}; } }, status: 77, code: 'Unknown' },
  ];
  for (const { trace, value, status, code } of rows) {
    assertUnderPlan(`napi_create_reference@1=status:${status}`, () => execvp(value, []), {
      code,
      message: 'Create Error reference failed',
    }, trace);
  }
});

test('a thrown primitive is never referenced, so a failing reference cannot hide it', () => {
  faultInjection('arm', 'napi_create_reference@1*0=status:9');
  const error = caught(() => execvp({ toJSON() { throw 'boom'; } }, []), 'thrown string');
  const references = faultInjection('count', 'napi_create_reference');
  faultInjection('arm', '');
  assert.equal(error.code, 'GenericFailure');
  assert.equal(error.message, 'boom');
  assert.equal(references, 0, 'no reference was asked for');
});

test('a stringify call that fails with an exception pending: that exception, wrapped or not', () => {
  // The injected throw leaves an Error("injected") pending and reports
  // napi_pending_exception, as a throwing toJSON does.
  faultInjection('arm', 'napi_call_function@1=throw:10');
  const error = caught(() => execvp({}, []), 'injected throw');
  faultInjection('arm', '');
  assert.equal(Object.getPrototypeOf(error), Error.prototype);
  assert.equal(error.message, 'injected');
  assert.equal(Object.hasOwn(error, 'code'), false, 'the held Error is thrown as it is');
});
