'use strict';

// A failing call releases everything it made: hundreds of thousands of
// failing calls of every kind leave the resident set where it was.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const CALLS = 200_000;
// Well under what keeping one of the calls' texts (256 bytes or more) per
// call would cost over CALLS calls of a kind: 50 MiB.
const BOUND_MIB = 20;

test('failing calls of every kind leave memory flat', () => {
  const child = spawnSync(process.execPath, [
    '--expose-gc',
    path.join(__dirname, 'fixtures', 'issue3', 'failing_calls.js'),
    String(CALLS),
  ], { encoding: 'utf8', timeout: 300_000 });
  assert.equal(child.error, undefined);
  assert.equal(child.status, 0, child.stderr);
  const { outcomes, series } = JSON.parse(child.stdout);

  // Each kind failed the way it is meant to, to the last call.
  assert.deepEqual(outcomes, {
    'number described': 'Error StringExpected',
    'object described by its JSON': 'Error StringExpected',
    'function described by its name': 'Error StringExpected',
    'toJSON gives undefined': 'Error StringExpected',
    'cycle: held TypeError': 'TypeError (no code)',
    'toJSON throws an Error: held': 'Error (no code)',
    'toJSON throws a plain object: wrapped': 'Error GenericFailure',
    'toJSON throws a string: not referenced': 'Error GenericFailure',
    'name getter throws a string': 'Error GenericFailure',
    'name getter throws an Error': 'Error (no code)',
    'list not an array': 'Error InvalidArg',
    'element fails after long texts': 'Error StringExpected',
    'element getter throws': 'Error (no code)',
    'zero byte in file': 'Error GenericFailure',
    'zero byte in last entry': 'Error GenericFailure',
    'exec refused: ENOENT': 'Error GenericFailure',
    'fcntl refused: EBADF': 'Error GenericFailure',
  });

  // The engine's own heap settles in steps during the first rounds (on
  // Node 24 one jump of about 100 MiB, then flat), so growth is taken from
  // the sample after three tenths of the rounds: a leak of one text per call
  // of a single kind would still add some 35 MiB over the rest.
  const grown = series.at(-1) - series[3];
  assert.ok(grown < BOUND_MIB, `resident set grew by ${grown.toFixed(1)} MiB: ${series.map((mib) => mib.toFixed(1)).join(' ')}`);
});
