'use strict';

// The hand-over library's native call when the Node-API calls beneath it
// fail, injected into its fault build: reading the arguments, and building
// the error of a failed start, which comes after the process was put back.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');
const { descriptorFlags } = require('./support/descriptors.js');
const { shape, thrown } = require('./support/errors.js');

const { handover, faultInjection } = require(paths.handoverFault);

afterEach(() => faultInjection('arm', ''));

const MISSING = 'exec-handoff-no-such-program';
const NO_USER = 'exec-handoff-no-such-user';
// Every source inherited: read, and no rewiring.
const STDIO = [-1, -1, -1];
// A soft descriptor limit: read and checked, never applied, since the
// program is not there.
const LIMITS = [7, 64, -1];

// What the call may change, as the kernel shows it for this thread.
function processState(fd) {
  const status = fs.readFileSync('/proc/thread-self/status', 'utf8');
  return {
    flags: [0, 1, 2, fd].map((n) => { try { return descriptorFlags(n); } catch { return null; } }),
    signals: status.match(/^Sig(Blk|Ign|Cgt):.*$/gm),
    cwd: fs.readlinkSync('/proc/self/cwd'),
  };
}

test('each failing Node-API call of the hand-over is reported, and the process is left as it was', () => {
  const STRING = 'Failed to convert JavaScript value `String` into native type `std::string`';
  const ARRAY_CHECK = 'Failed to check given napi value is array';
  const NEW_STRING = 'Failed to create napi string value';
  const NEW_NUMBER = 'Failed to create napi number value';
  const INT32 = 'Failed to convert napi value Number into native type `int32_t`';
  const DOUBLE = 'Failed to convert napi value Number into native type `double`';
  const START_FAILED = { returned: { code: 'ENOENT', errno: 2, syscall: 'execve', description: 'No such file or directory' } };
  const rows = [
    { trace: 'no fault: the start fails as it should', plan: '', expect: START_FAILED },
    { trace: 'arguments cannot be fetched', plan: 'napi_get_cb_info@1=status:9', expect: thrown('GenericFailure', 'Failed to initialize napi function call.') },
    { trace: 'file cannot be read', plan: 'napi_get_value_string_utf8@1=status:3', expect: thrown('StringExpected', STRING) },
    { trace: 'args cannot be checked', plan: 'napi_is_array@1=status:9', expect: thrown('GenericFailure', ARRAY_CHECK) },
    { trace: 'the environment cannot be checked', plan: 'napi_is_array@2=status:9', expect: thrown('GenericFailure', ARRAY_CHECK) },
    { trace: "the environment's kind cannot be read", plan: 'napi_typeof@1=status:9', expect: thrown('GenericFailure', '') },
    { trace: "cwd's kind cannot be read", plan: 'napi_typeof@2=status:9', expect: thrown('GenericFailure', '') },
    { trace: 'keepFds cannot be checked', plan: 'napi_is_array@3=status:9', expect: thrown('GenericFailure', ARRAY_CHECK) },
    { trace: "keepFds' length cannot be read", plan: 'napi_get_array_length@3=status:9', expect: thrown('GenericFailure', 'Failed to get Array length') },
    { trace: 'a keepFds entry cannot be fetched', plan: 'napi_get_element@3=status:9', expect: thrown('GenericFailure', 'Failed to get element with index `0`') },
    { trace: 'a keepFds entry cannot be read', plan: 'napi_get_value_double@1=status:6', expect: thrown('NumberExpected', INT32) },
    { trace: 'the flags cannot be read', plan: 'napi_get_value_double@2=status:6', expect: thrown('NumberExpected', INT32) },
    { trace: 'the count to give back cannot be read', plan: 'napi_get_value_double@3=status:6', expect: thrown('NumberExpected', INT32) },
    // After the failed exec, building the record of its failure.
    { trace: 'the code cannot be made', plan: 'napi_create_string_utf8@1=status:9', expect: thrown('GenericFailure', NEW_STRING) },
    { trace: 'the errno cannot be made', plan: 'napi_create_int32@1=status:9', expect: thrown('GenericFailure', NEW_NUMBER) },
    { trace: 'the syscall cannot be made', plan: 'napi_create_string_utf8@2=status:9', expect: thrown('GenericFailure', NEW_STRING) },
    { trace: 'the description cannot be made', plan: 'napi_create_string_utf8@3=status:9', expect: thrown('GenericFailure', NEW_STRING) },
    { trace: 'the object cannot be made', plan: 'napi_create_object@1=status:9', expect: thrown('GenericFailure', 'Failed to create the hand-over failure') },
    { trace: 'its fields cannot be defined', plan: 'napi_define_properties@1=status:9', expect: thrown('GenericFailure', 'Failed to define the fields of the hand-over failure') },
    { trace: 'an exception raised while building wins', plan: 'napi_create_object@1=throw:9', expect: thrown(null, 'injected') },
    // A kept descriptor that is not open: the record also names it.
    { trace: 'the fd cannot be made', plan: 'napi_create_int32@2=status:9', closed: true, expect: thrown('GenericFailure', NEW_NUMBER) },
    // The user string and the stdio sources, read after the count to give back.
    { trace: "the user's kind cannot be read", plan: 'napi_typeof@3=status:9', user: NO_USER, expect: thrown('GenericFailure', '') },
    { trace: 'the user cannot be read', plan: 'napi_get_value_string_utf8@5=status:3', user: NO_USER, expect: thrown('StringExpected', STRING) },
    { trace: 'stdio cannot be checked', plan: 'napi_is_array@4=status:9', expect: thrown('GenericFailure', ARRAY_CHECK) },
    { trace: "stdio's length cannot be read", plan: 'napi_get_array_length@4=status:9', stdio: STDIO, expect: thrown('GenericFailure', 'Failed to get Array length') },
    { trace: 'a stdio entry cannot be fetched', plan: 'napi_get_element@4=status:9', stdio: STDIO, expect: thrown('GenericFailure', 'Failed to get element with index `0`') },
    { trace: 'a stdio entry cannot be read', plan: 'napi_get_value_double@4=status:6', stdio: STDIO, expect: thrown('NumberExpected', INT32) },
    // The umask, the limits and the capabilities, read after stdio.
    { trace: 'the umask cannot be read', plan: 'napi_get_value_double@4=status:6', expect: thrown('NumberExpected', INT32) },
    { trace: 'rlimits cannot be checked', plan: 'napi_is_array@5=status:9', expect: thrown('GenericFailure', ARRAY_CHECK) },
    { trace: "rlimits' length cannot be read", plan: 'napi_get_array_length@5=status:9', rlimits: LIMITS, expect: thrown('GenericFailure', 'Failed to get Array length') },
    { trace: 'a limit cannot be fetched', plan: 'napi_get_element@4=status:9', rlimits: LIMITS, expect: thrown('GenericFailure', 'Failed to get element with index `0`') },
    { trace: 'a limit cannot be read', plan: 'napi_get_value_double@5=status:6', rlimits: LIMITS, expect: thrown('NumberExpected', DOUBLE) },
    { trace: 'a limit that is no number', plan: '', rlimits: [7, '64', -1], expect: thrown('NumberExpected', 'Failed to convert napi value String into native type `double`') },
    { trace: 'capabilities cannot be checked', plan: 'napi_is_array@6=status:9', expect: thrown('GenericFailure', ARRAY_CHECK) },
    { trace: "capabilities' length cannot be read", plan: 'napi_get_array_length@6=status:9', capabilities: [10], expect: thrown('GenericFailure', 'Failed to get Array length') },
    { trace: 'a capability cannot be fetched', plan: 'napi_get_element@4=status:9', capabilities: [10], expect: thrown('GenericFailure', 'Failed to get element with index `0`') },
    { trace: 'a capability cannot be read', plan: 'napi_get_value_double@5=status:6', capabilities: [10], expect: thrown('NumberExpected', INT32) },
    // A user the database does not hold: a record of its own.
    { trace: 'no such user: the record', plan: '', user: NO_USER, expect: { returned: { unknown: 'user', name: NO_USER } } },
    { trace: 'no such user: its kind cannot be made', plan: 'napi_create_string_utf8@1=status:9', user: NO_USER, expect: thrown('GenericFailure', NEW_STRING) },
    { trace: 'no such user: its name cannot be made', plan: 'napi_create_string_utf8@2=status:9', user: NO_USER, expect: thrown('GenericFailure', NEW_STRING) },
    { trace: 'no such user: the object cannot be made', plan: 'napi_create_object@1=status:9', user: NO_USER, expect: thrown('GenericFailure', 'Failed to create the hand-over failure') },
    { trace: 'no such user: its fields cannot be defined', plan: 'napi_define_properties@1=status:9', user: NO_USER, expect: thrown('GenericFailure', 'Failed to define the fields of the hand-over failure') },
  ];
  const fd = fs.openSync(__filename, 'r');
  try {
    for (const { trace, plan, closed, user, stdio = [], rlimits = [], capabilities = [], expect } of rows) {
      const before = processState(fd);
      faultInjection('arm', plan);
      let outcome;
      try {
        outcome = { returned: { ...handover(MISSING, ['x'], ['PATH=/nonexistent'], '/', closed ? [fd, 999_999] : [fd], 0, 0, user, stdio, -1, rlimits, capabilities) } };
      } catch (error) {
        outcome = shape(error);
      }
      faultInjection('arm', '');
      assert.deepEqual(outcome, expect, trace);
      assert.deepEqual(processState(fd), before, `${trace}: the process afterwards`);
    }
  } finally {
    fs.closeSync(fd);
  }
});

test('the hand-over failure is a record of the system call, the C errno and the descriptor, or of the name not found', () => {
  const fd = fs.openSync(__filename, 'r');
  try {
    const rows = [
      { trace: 'exec', args: [MISSING, ['x'], ['PATH=/nonexistent'], undefined, [fd], 0, 0, undefined, [], -1, [], []], fields: { code: 'ENOENT', errno: 2, syscall: 'execve', description: 'No such file or directory' } },
      { trace: 'change of directory', args: ['sh', ['sh'], [], '/nonexistent', [], 0, 0, undefined, [], -1, [], []], fields: { code: 'ENOENT', errno: 2, syscall: 'chdir', description: 'No such file or directory' } },
      { trace: 'kept descriptor', args: ['sh', ['sh'], [], undefined, [fd, 999_999], 0, 0, undefined, [], -1, [], []], fields: { code: 'EBADF', errno: 9, syscall: 'fcntl', description: 'Bad file number', fd: 999_999 } },
      { trace: 'stdio source', args: ['sh', ['sh'], [], undefined, [], 0, 0, undefined, [-1, 999_999, -1], -1, [], []], fields: { code: 'EBADF', errno: 9, syscall: 'fcntl', description: 'Bad file number', fd: 999_999 } },
      // Limits and capabilities the native checks refuse, whatever the
      // JavaScript checks let through.
      { trace: 'soft limit above hard', args: ['sh', ['sh'], [], undefined, [], 0, 0, undefined, [], -1, [7, 10, 5], []], fields: { code: 'EINVAL', errno: 22, syscall: 'setrlimit', description: 'Invalid argument' } },
      { trace: 'no such resource', args: ['sh', ['sh'], [], undefined, [], 0, 0, undefined, [], -1, [99, 1, 1], []], fields: { code: 'EINVAL', errno: 22, syscall: 'setrlimit', description: 'Invalid argument' } },
      { trace: 'a limit that is no count', args: ['sh', ['sh'], [], undefined, [], 0, 0, undefined, [], -1, [7, 1.5, 2], []], fields: { code: 'EINVAL', errno: 22, syscall: 'setrlimit', description: 'Invalid argument' } },
      { trace: 'a capability no kernel has', args: ['sh', ['sh'], [], undefined, [], 16, 0, undefined, [], -1, [], [64]], fields: { code: 'EPERM', errno: 1, syscall: 'capset', description: 'Operation not permitted' } },
      { trace: 'unknown user', args: ['sh', ['sh'], [], undefined, [], 0, 0, NO_USER, [], -1, [], []], fields: { unknown: 'user', name: NO_USER } },
      { trace: 'unknown group', args: ['sh', ['sh'], [], undefined, [], 0, 0, 'root:exec-handoff-no-such-group', [], -1, [], []], fields: { unknown: 'group', name: 'exec-handoff-no-such-group' } },
    ];
    for (const { trace, args, fields } of rows) {
      const failure = handover(...args);
      assert.equal(Object.getPrototypeOf(failure), Object.prototype, `${trace}: a plain object`);
      assert.deepEqual({ ...failure }, fields, trace);
    }
  } finally {
    fs.closeSync(fd);
  }
});

test('a registration failure of the hand-over library is thrown at load', () => {
  const result = runNode(
    `try { require(paths.handoverFault); process.stdout.write('loaded'); }
     catch (error) { process.stdout.write(JSON.stringify({ code: error.code, message: error.message })); }`,
    { env: { EXEC_HANDOFF_FAULTS: 'napi_create_function@1=status:9' } },
  );
  assert.equal(result.stderr, '');
  assert.deepEqual(JSON.parse(result.stdout), { code: 'GenericFailure', message: 'Failed to register function `handover`' });
});
