'use strict';

// The call frame and the delivery of errors when the Node-API calls beneath
// them fail, injected into the fault build between calls.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');
const { closeOnExec } = require('./support/descriptors.js');
const { caught, shape, thrown } = require('./support/errors.js');

const { doNotCloseOnExit, execvp, faultInjection } = require(paths.fault);

afterEach(() => faultInjection('arm', ''));

const LOST_REASON = 'Failed to create the Error for this failure';
const NUMBER_REASON = 'Failed to convert napi value Number into native type `int32_t`';

// A call's value, or the shape of what it threw.
function outcome(thunk) {
  try {
    return { returned: thunk() };
  } catch (error) {
    return shape(error);
  }
}

// The Error that the injector's throw action raises.
const INJECTED = thrown(null, 'injected');

test('call frame and delivery failures always reach the caller as a thrown value, with their status and reason', () => {
  // `fd` is a fresh descriptor with close-on-exec set; `cleared` says whether
  // the operation ran (it cleared the flag) before the failure.
  const cases = [
    {
      trace: 'arguments cannot be fetched',
      plan: 'napi_get_cb_info@1=status:9',
      arg: 'fd', expect: thrown('GenericFailure', 'Failed to initialize napi function call.'), cleared: false,
    },
    {
      trace: 'arguments cannot be fetched, status above 22',
      plan: 'napi_get_cb_info@1=status:23',
      arg: 'fd', expect: thrown('Unknown', 'Failed to initialize napi function call.'), cleared: false,
    },
    {
      trace: 'PendingException with nothing pending after all is thrown with that code',
      plan: 'napi_get_cb_info@1=status:10',
      arg: 'fd', expect: thrown('PendingException', 'Failed to initialize napi function call.'), cleared: false,
    },
    {
      trace: 'an exception pending at delivery wins over the frame error',
      plan: 'napi_get_cb_info@1=throw:9',
      arg: 'fd', expect: INJECTED, cleared: false,
    },
    {
      trace: 'the pending exception cannot be thrown again: the frame error is thrown instead',
      plan: 'napi_get_cb_info@1=throw:9;napi_throw@1=status:9',
      arg: 'fd', expect: thrown('GenericFailure', 'Failed to initialize napi function call.'), cleared: false,
    },
    {
      trace: 'a PendingException status with an exception pending leaves it to the caller',
      plan: 'napi_get_cb_info@1=throw:10',
      arg: 'fd', expect: INJECTED, cleared: false,
    },
    {
      trace: 'the number cannot be read, its kind can',
      plan: 'napi_get_value_double@1=status:9',
      arg: 'fd', expect: thrown('GenericFailure', NUMBER_REASON), cleared: false,
    },
    {
      trace: 'neither the number nor its kind can be read: status of typeof, empty message',
      plan: 'napi_get_value_double@1=status:6;napi_typeof@1=status:3',
      arg: 'fd', expect: thrown('StringExpected', ''), cleared: false,
    },
    {
      trace: 'the kind of a string cannot be read: status of typeof wins over NumberExpected',
      plan: 'napi_typeof@1=status:9',
      arg: '"3"', expect: thrown('GenericFailure', ''), cleared: false,
    },
    {
      trace: 'an exception raised while reading the number wins',
      plan: 'napi_get_value_double@1=throw:9',
      arg: 'fd', expect: INJECTED, cleared: false,
    },
    {
      trace: 'undefined cannot be made after the flag was cleared',
      plan: 'napi_get_undefined@1=status:9',
      arg: 'fd', expect: thrown('GenericFailure', 'Failed to create napi undefined value'), cleared: true,
    },
    {
      trace: 'undefined cannot be made, status above 22',
      plan: 'napi_get_undefined@1=status:1000',
      arg: 'fd', expect: thrown('Unknown', 'Failed to create napi undefined value'), cleared: true,
    },
    {
      trace: 'an exception raised while making undefined wins, the flag stays cleared',
      plan: 'napi_get_undefined@1=throw:9',
      arg: 'fd', expect: INJECTED, cleared: true,
    },
    // When the Error with its reason cannot be made or thrown, the host's own
    // napi_throw_error throws one with the same code and a fixed message.
    {
      trace: 'the code string cannot be made',
      plan: 'napi_create_string_utf8@1=status:9',
      arg: '-1', expect: thrown('GenericFailure', LOST_REASON), cleared: false,
    },
    {
      trace: 'the message string cannot be made',
      plan: 'napi_create_string_utf8@2=status:9',
      arg: '-1', expect: thrown('GenericFailure', LOST_REASON), cleared: false,
    },
    {
      trace: 'the Error cannot be made, status above 22: the code is Unknown',
      plan: 'napi_get_undefined@1=status:1000;napi_create_error@1=status:9',
      arg: 'fd', expect: thrown('Unknown', LOST_REASON), cleared: true,
    },
    {
      trace: 'the throw fails',
      plan: 'napi_throw@1=status:9',
      arg: '-1', expect: thrown('GenericFailure', LOST_REASON), cleared: false,
    },
    {
      trace: 'the code cannot be set on the Error',
      plan: 'napi_set_named_property@1=status:9',
      arg: '-1', expect: thrown('GenericFailure', LOST_REASON), cleared: false,
    },
    {
      trace: 'setting the code leaves an exception: that one is thrown',
      plan: 'napi_set_named_property@1=throw:9',
      arg: '-1', expect: INJECTED, cleared: false,
    },
    {
      trace: 'a failed step that leaves an exception: that one is thrown',
      plan: 'napi_create_string_utf8@2=throw:9',
      arg: '-1', expect: INJECTED, cleared: false,
    },
    {
      trace: 'the fallback fails but leaves an exception: that one is thrown',
      plan: 'napi_create_error@1=status:9;napi_throw_error@1=throw:9',
      arg: '-1', expect: INJECTED, cleared: false,
    },
  ];
  for (const { trace, plan, arg, expect, cleared } of cases) {
    const fd = fs.openSync(__filename, 'r');
    try {
      assert.equal(closeOnExec(fd), true, `${trace}: set before`);
      const value = arg === 'fd' ? fd : JSON.parse(arg);
      faultInjection('arm', plan);
      const seen = outcome(() => doNotCloseOnExit(value));
      faultInjection('arm', '');
      assert.deepEqual(seen, expect, trace);
      assert.equal(closeOnExec(fd), !cleared, `${trace}: flag`);
    } finally {
      fs.closeSync(fd);
    }
  }
});

test('a held exception is rethrown as the same Error, or wrapped when it cannot be', () => {
  // execvp describes a first argument that is not a string with
  // JSON.stringify; what toJSON throws is held and delivered.
  const boom = new Error('boom');
  const throwing = (value) => () => execvp({ toJSON() { throw value; } }, []);
  const inner = new Error('inner');
  const cases = [
    { trace: 'an Error, nothing injected', plan: '', value: boom, same: boom },
    { trace: 'its string form fails: still the same Error', plan: 'napi_coerce_to_string@1=status:9', value: boom, same: boom },
    { trace: 'deleting the reference fails: still the same Error', plan: 'napi_delete_reference@1=status:9', value: boom, same: boom },
    {
      trace: 'the held Error cannot be thrown: wrapped with its string form',
      plan: 'napi_throw@1=status:9', value: boom,
      expect: thrown('GenericFailure', 'Error: boom'),
    },
    {
      trace: 'the reference cannot be made',
      plan: 'napi_create_reference@1=status:1', value: boom,
      expect: thrown('InvalidArg', 'Create Error reference failed'),
    },
    {
      trace: 'the reference cannot be read: wrapped with its string form',
      plan: 'napi_get_reference_value@1=status:9', value: boom,
      expect: thrown('GenericFailure', 'Error: boom'),
    },
    {
      trace: 'the Error check fails: wrapped with its string form',
      plan: 'napi_is_error@1=status:9', value: boom,
      expect: thrown('GenericFailure', 'Error: boom'),
    },
    {
      trace: 'a thrown string is wrapped',
      plan: '', value: 'boom',
      expect: thrown('GenericFailure', 'boom'),
    },
    {
      trace: 'a thrown Symbol is wrapped with its string form, which String() gives',
      plan: '', value: Symbol('boom'),
      expect: thrown('GenericFailure', 'Symbol(boom)'),
    },
    {
      trace: 'a thrown Symbol whose String() call fails: empty message',
      plan: 'napi_call_function@2=status:9', value: Symbol('boom'),
      expect: thrown('GenericFailure', ''),
    },
    {
      trace: 'a thrown string whose string form fails: empty message',
      plan: 'napi_coerce_to_string@1=status:9', value: 'boom',
      expect: thrown('GenericFailure', ''),
    },
    {
      trace: 'taking the string form throws: that exception wins',
      plan: '', value: { toString() { throw inner; } }, same: inner,
    },
  ];
  for (const { trace, plan, value, same, expect } of cases) {
    faultInjection('arm', plan);
    let error;
    try {
      error = caught(throwing(value));
    } finally {
      faultInjection('arm', '');
    }
    if (same !== undefined) {
      assert.equal(error, same, trace);
      assert.equal(Object.hasOwn(error, 'code'), false, `${trace}: no code added`);
    } else {
      assert.deepEqual(shape(error), expect, trace);
    }
  }
  assert.equal(boom.message, 'boom', 'the held Error keeps its own message');
});

test('delivery that can neither query nor throw aborts; a host that can no longer run JavaScript is left alone', () => {
  // Delivery that cannot see whether an exception is pending, or cannot
  // throw anything at all, ends the process with a diagnostic rather than
  // hand the caller undefined. A worker being terminated, though, refuses
  // every throw and property write with napi_pending_exception
  // (napi_cannot_run_js, 23, for newer module versions) while nothing is
  // pending; no caller will see the result, so delivery neither throws nor
  // aborts, and the process goes on. The real case is in workers.test.js and
  // test/stress/concurrency.test.js.
  const aborts = (diagnostic) => ({ signal: 'SIGABRT', stderr: diagnostic, stdout: '' });
  const goesOn = { signal: null, stderr: '', stdout: 'went on' };
  const cases = [
    {
      trace: 'napi_is_exception_pending fails',
      plan: 'napi_is_exception_pending@1=status:9',
      expect: aborts('exec-handoff: napi_is_exception_pending failed while delivering an error\n'),
    },
    {
      trace: 'napi_get_and_clear_last_exception fails with an exception pending',
      plan: 'napi_get_cb_info@1=throw:9;napi_get_and_clear_last_exception@1=status:9',
      expect: aborts('exec-handoff: napi_get_and_clear_last_exception failed while an exception was pending\n'),
    },
    {
      trace: 'neither the Error nor the fallback can be thrown',
      plan: 'napi_create_error@1=status:9;napi_throw_error@1=status:9',
      expect: aborts('exec-handoff: no error could be thrown for a failed call\n'),
    },
    { trace: 'the throw is refused with PendingException', plan: 'napi_throw@1=status:10', expect: goesOn },
    { trace: 'the throw is refused with status 23', plan: 'napi_throw@1=status:23', expect: goesOn },
    { trace: 'setting the code is refused with PendingException', plan: 'napi_set_named_property@1=status:10', expect: goesOn },
    {
      trace: 'the Error cannot be made, the fallback is refused',
      plan: 'napi_create_error@1=status:9;napi_throw_error@1=status:10',
      expect: goesOn,
    },
  ];
  for (const { trace, plan, expect } of cases) {
    const result = runNode(`
      const { doNotCloseOnExit, faultInjection } = require(paths.fault);
      faultInjection('arm', ${JSON.stringify(plan)});
      try { doNotCloseOnExit(-1); } catch {}
      faultInjection('arm', '');
      process.stdout.write('went on');
    `);
    assert.deepEqual({ signal: result.signal, stderr: result.stderr, stdout: result.stdout }, expect, trace);
  }
});
