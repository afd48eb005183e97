'use strict';

// A failing call releases everything it made: failing calls of every kind,
// millions of them, leave the resident set and the heap where they were.
// The harness is the soak's (test/stress/soak.js), run here at a size that
// still shows a leak of one text per call of a single kind.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROUNDS = 100_000;

test('failing calls of every kind leave memory flat', () => {
  const child = spawnSync(process.execPath, [
    '--expose-gc',
    path.join(__dirname, '..', 'stress', 'soak.js'),
    `--rounds=${ROUNDS}`,
    '--json',
  ], { encoding: 'utf8', timeout: 300_000 });
  assert.equal(child.error, undefined);
  const result = JSON.parse(child.stdout);
  assert.equal(result.failed, null, 'every call failed the way it is meant to');
  const series = result.series.map(({ rss }) => (rss / 2 ** 20).toFixed(1)).join(' ');
  // No bound under the sanitizers (test/js/support/sanitizers.js).
  if (result.rssBound !== null) {
    assert.ok(result.rssGrowth <= result.rssBound, `resident set grew by ${result.rssGrowth} bytes: ${series} MiB`);
  }
  assert.ok(result.heapGrowth <= result.heapBound, `heap grew by ${result.heapGrowth} bytes`);
  assert.equal(child.status, 0, child.stderr);
});
