'use strict';

// The runners take their files from test/support/suites.js: a test file it does
// not list is never run, by npm test or by anything else.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('./support/paths.js');
const suites = require('../support/suites.js');

test('every test file under test/ belongs to a suite the runners run', () => {
  const onDisk = fs.readdirSync(path.join(paths.root, 'test'), { recursive: true })
    .filter((name) => /\.test\.m?js$/.test(name))
    .map((name) => path.join('test', name))
    .sort();
  const listed = suites.files('js', 'stress');
  assert.ok(listed.includes(path.join('test', 'js', 'suites.test.js')), 'this file is listed');
  assert.deepEqual(onDisk.filter((file) => !listed.includes(file)), [], 'test files no suite lists');
});

test('an unknown suite is an error, not an empty list', () => {
  assert.throws(() => suites.files('js', 'nonexistent'), /no test suite named nonexistent/);
});
