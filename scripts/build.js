'use strict';

// Configures and builds the native library with CMake.
//   node scripts/build.js           the shipped library (npm install, npm run build)
//   node scripts/build.js --tests   also the test variants, unit tests and helpers
// Extra -D options after `--` go to CMake unchanged.

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');
const args = process.argv.slice(2);
const dashdash = args.indexOf('--');
const extra = dashdash >= 0 ? args.slice(dashdash + 1) : [];
const flags = dashdash >= 0 ? args.slice(0, dashdash) : args;
const tests = flags.includes('--tests');
const buildDir = path.join(root, 'build');

function run(command, commandArgs) {
  const result = spawnSync(command, commandArgs, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`exec-handoff: cannot run ${command}: ${result.error.message}`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status ?? 1);
}

run('cmake', [
  '-S', root,
  '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  `-DEXEC_HANDOFF_TESTS=${tests ? 'ON' : 'OFF'}`,
  ...extra,
]);
run('cmake', ['--build', buildDir, '--parallel']);
