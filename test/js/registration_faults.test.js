'use strict';

// Failures of the module entry's walk over the export table, injected into
// the fault build. A failure is delivered and the walk goes on; the first
// delivered failure is what the loader throws; exports is returned whatever
// failed.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./support/child.js');

function reportOf(result) {
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  return JSON.parse(result.stdout);
}

test('a plan read at load makes require throw the registration failure', () => {
  const cases = [
    {
      trace: 'create fails for execvp',
      plan: 'napi_create_function@1=status:9',
      error: { code: 'GenericFailure', message: 'Failed to register function `execvp`' },
    },
    {
      trace: 'the definition of doNotCloseOnExit fails with a status above 22',
      plan: 'napi_define_properties@2=status:1000',
      error: { code: 'Unknown', message: 'Failed to register export `doNotCloseOnExit`' },
    },
  ];
  for (const { trace, plan, error } of cases) {
    const report = reportOf(runNode(`
      try {
        require(paths.fault);
        process.stdout.write('null');
      } catch (error) {
        process.stdout.write(JSON.stringify({
          isError: error instanceof Error, code: error.code, message: error.message,
        }));
      }
    `, { env: { EXEC_HANDOFF_FAULTS: plan } }));
    assert.deepEqual(report, { isError: true, ...error }, trace);
  }
});

test('every registration failure is delivered, the walk goes on and exports is returned', () => {
  // Every function is created under the table's lock, then the walk is
  // replayed row by row: a held creation failure is delivered, or the
  // property is defined. While one failure is pending the host refuses to
  // define anything more (napi_pending_exception), so later rows are
  // attempted but stay unset; the faultInjection row of this build comes
  // third and shows it.
  const all = ['execvp', 'doNotCloseOnExit', 'faultInjection'];
  const cases = [
    {
      trace: 'create fails for row 1: the later definitions are refused while its error is pending',
      plan: 'napi_create_function@1=status:9',
      error: { code: 'GenericFailure', message: 'Failed to register function `execvp`' },
      keys: [], creates: 2, defines: 2,
    },
    {
      trace: 'create fails for row 2: execvp, set before it, stays',
      plan: 'napi_create_function@2=status:9',
      error: { code: 'GenericFailure', message: 'Failed to register function `do_not_close_on_exit`' },
      keys: ['execvp'], creates: 2, defines: 2,
    },
    {
      trace: 'definition fails for row 1',
      plan: 'napi_define_properties@1=status:9',
      error: { code: 'GenericFailure', message: 'Failed to register export `execvp`' },
      keys: [], creates: 2, defines: 3,
    },
    {
      trace: 'definition fails for row 2, execvp stays',
      plan: 'napi_define_properties@2=status:9',
      error: { code: 'GenericFailure', message: 'Failed to register export `doNotCloseOnExit`' },
      keys: ['execvp'], creates: 2, defines: 3,
    },
    {
      trace: 'both creates fail: the first is pending',
      plan: 'napi_create_function@1=status:1;napi_create_function@2=status:9',
      error: { code: 'InvalidArg', message: 'Failed to register function `execvp`' },
      keys: [], creates: 2, defines: 1,
    },
    {
      trace: 'definition of row 1 and creation of row 2 fail: row 1 comes first, so its failure is pending',
      plan: 'napi_define_properties@1=status:2;napi_create_function@2=status:9',
      error: { code: 'ObjectExpected', message: 'Failed to register export `execvp`' },
      keys: [], creates: 2, defines: 2,
    },
    {
      trace: 'status 22, the last named one',
      plan: 'napi_create_function@1=status:22',
      error: { code: 'NoExternalBuffersAllowed', message: 'Failed to register function `execvp`' },
      keys: [], creates: 2, defines: 2,
    },
    {
      trace: 'status 23 is Unknown',
      plan: 'napi_create_function@1=status:23',
      error: { code: 'Unknown', message: 'Failed to register function `execvp`' },
      keys: [], creates: 2, defines: 2,
    },
    {
      trace: 'status 1000 is Unknown',
      plan: 'napi_define_properties@2=status:1000',
      error: { code: 'Unknown', message: 'Failed to register export `doNotCloseOnExit`' },
      keys: ['execvp'], creates: 2, defines: 3,
    },
    {
      trace: 'a negative status is Unknown',
      plan: 'napi_create_function@2=status:-1',
      error: { code: 'Unknown', message: 'Failed to register function `do_not_close_on_exit`' },
      keys: ['execvp'], creates: 2, defines: 2,
    },
    {
      trace: 'an exception pending at delivery wins over the registration failure',
      plan: 'napi_create_function@1=throw:9',
      error: { code: null, message: 'injected' },
      keys: [], creates: 2, defines: 0,
    },
    {
      trace: 'PendingException with nothing pending is thrown with that code',
      plan: 'napi_create_function@1=status:10',
      error: { code: 'PendingException', message: 'Failed to register function `execvp`' },
      keys: [], creates: 2, defines: 2,
    },
  ];

  // One clean load gives the control; each case then re-arms the plan (which
  // zeroes the counters) and runs the entry again on a fresh exports object.
  const report = reportOf(runNode(`
    const control = { exports: {} };
    process.dlopen(control, paths.fault);
    const { faultInjection } = control.exports;
    const plans = ${JSON.stringify(cases.map((row) => row.plan))};
    const rows = plans.map((plan) => {
      faultInjection('arm', plan);
      const given = {};
      const module = { exports: given };
      let error = null;
      try {
        process.dlopen(module, paths.fault);
      } catch (thrown) {
        error = {
          isError: thrown instanceof Error,
          code: 'code' in thrown ? thrown.code : null,
          message: thrown.message,
        };
      }
      return {
        returnedExports: module.exports === given,
        error,
        keys: Reflect.ownKeys(given),
        creates: faultInjection('count', 'napi_create_function'),
        defines: faultInjection('count', 'napi_define_properties'),
      };
    });
    process.stdout.write(JSON.stringify({ control: Reflect.ownKeys(control.exports), rows }));
  `));
  assert.deepEqual(report.control, all, 'the clean load sets every row');
  assert.equal(report.rows.length, cases.length);
  cases.forEach(({ trace, error, keys, creates, defines }, index) => {
    const expected = {
      returnedExports: true,
      error: error === null ? null : { isError: true, ...error },
      keys,
      creates,
      defines,
    };
    assert.deepEqual(report.rows[index], expected, trace);
  });
});
