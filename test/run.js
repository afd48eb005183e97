'use strict';

// npm test: lints every JavaScript file with ESLint (eslint.config.js),
// builds the test variants, runs the native unit tests with CTest, then the
// JavaScript suite with node's built-in test runner.
//   node test/run.js [test/js/some.test.js ...]   only those JS files, no lint

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const suites = require('./support/suites.js');

const root = suites.root;
const only = process.argv.slice(2);

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

if (only.length === 0) {
  const eslint = path.join(path.dirname(require.resolve('eslint/package.json')), 'bin', 'eslint.js');
  run(process.execPath, [eslint, '.']);
}
run(process.execPath, [path.join(__dirname, '..', 'scripts', 'build.js'), '--tests']);
if (only.length === 0) {
  run('ctest', ['--test-dir', 'build', '--output-on-failure']);
}
const files = only.length > 0 ? only : suites.files('js');
run(process.execPath, ['--test', ...files]);
