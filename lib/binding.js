'use strict';

// Finds and loads the native library. Looked for, in order: the prebuilt
// binary shipped in the package, then a library built from source in this
// checkout. No silent fallback: if none loads, the error says what was tried.

const path = require('node:path');
const fs = require('node:fs');

const root = path.join(__dirname, '..');
const candidates = [
  path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'exec-handoff.node'),
  path.join(root, 'build', 'exec_handoff.node'),
];

function load() {
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    throw new Error(
      `exec-handoff supports Linux on x64 only (this is ${process.platform}-${process.arch})`,
    );
  }
  const failures = [];
  for (const candidate of candidates) {
    if (!fs.existsSync(candidate)) {
      failures.push(`  ${candidate}: not found`);
      continue;
    }
    try {
      return require(candidate);
    } catch (error) {
      failures.push(`  ${candidate}: ${error.message}`);
    }
  }
  throw new Error(
    'exec-handoff: no native library could be loaded. Looked for:\n' +
      failures.join('\n') +
      '\nBuild it from source with `npm run build` in the package directory ' +
      '(needs g++ 12 or later, CMake 3.20 or later and the devDependency node-api-headers).',
  );
}

module.exports = load();
