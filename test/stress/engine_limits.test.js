'use strict';

// Reasons at the engine's own limits: a value whose description is longer
// than the longest string V8 can make (2^29 - 24 characters) still gives a
// thrown Error, its message cut. Takes some 3 GiB and several seconds, so
// the short run (CI) leaves it to the 1 MiB rows of text_conversion.test.js.
//   node --test test/stress/engine_limits.test.js

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('../js/support/child.js');

const short = Boolean(process.env.STRESS_SHORT);

test('a description longer than any engine string still throws, cut', { skip: short && 'short run' }, () => {
  const result = runNode(`
    const { execvp } = require(paths.shipped);
    const json = 'y'.repeat(2 ** 29 - 30);
    let outcome;
    try {
      outcome = { returned: String(execvp({ toJSON: () => json }, [])) };
    } catch (error) {
      outcome = { code: error.code, length: error.message.length, head: error.message.slice(0, 44), tail: error.message.slice(-40) };
    }
    process.stdout.write(JSON.stringify(outcome));
  `, { timeout: 120_000 });
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  const reasonBytes = 'Failed to convert JavaScript value `Object "'.length + 2 ** 29 - 30 + '"` into native type `std::string`'.length;
  const marker = `... [truncated from ${reasonBytes} bytes]`;
  assert.deepEqual(JSON.parse(result.stdout), {
    code: 'StringExpected',
    length: 2 ** 20 + marker.length,
    head: 'Failed to convert JavaScript value `Object "',
    tail: `${'y'.repeat(40 - marker.length)}${marker}`,
  });
});
