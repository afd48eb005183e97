'use strict';

// The JavaScript suite and the stress tests (short mode, as CI runs them,
// unless STRESS_SHORT is set already) under every supported Node major,
// against one build: a fault that shows only on some majors (a worker
// termination the engine loses, say) shows there.
//   node test/matrix.js                  Node 18, 20, 22, 24 and 26
//   node test/matrix.js 18 22            only those majors
//   node test/matrix.js -- test/js/x.js  only those test files
// Each runtime is the newest release of its major, from the cache that
// test/support/runtimes.js keeps outside the source tree. The library and the
// test programs are built once, by the Node running this script; Node-API is
// ABI-stable, so every runtime loads the same files.

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { MAJORS, newestRelease, fetchRuntime } = require('./support/runtimes.js');
const suites = require('./support/suites.js');

const root = suites.root;

const args = process.argv.slice(2);
const dashdash = args.indexOf('--');
const files = dashdash >= 0 ? args.slice(dashdash + 1) : [];
const chosen = (dashdash >= 0 ? args.slice(0, dashdash) : args).map(Number);
const majors = chosen.length > 0 ? chosen : MAJORS;
for (const major of majors) {
  if (!MAJORS.includes(major)) {
    console.error(`matrix: Node ${major} is not among the supported majors ${MAJORS.join(', ')}`);
    process.exit(2);
  }
}

function say(line) {
  console.error(`matrix: ${line}`);
}

const suiteFiles = files.length > 0 ? files : suites.files('js', 'stress');

const build = spawnSync(process.execPath, [path.join(__dirname, '..', 'scripts', 'build.js'), '--tests'], {
  cwd: root,
  stdio: ['ignore', 2, 2],
});
if (build.status !== 0) {
  say('the build failed');
  process.exit(1);
}

const results = [];
for (const major of majors) {
  let version;
  let binary;
  try {
    version = newestRelease(major, say);
    binary = fetchRuntime(version, say);
  } catch (error) {
    say(error.message);
    results.push({ major, version: version ?? '?', passed: false, note: 'no runtime' });
    continue;
  }
  say(`Node ${version}: node --test ${suiteFiles.length} files`);
  const run = spawnSync(binary, ['--test', ...suiteFiles], {
    cwd: root,
    stdio: 'inherit',
    // Tools the suite starts by name (npm, tsc's launcher) run on this
    // runtime too.
    env: {
      STRESS_SHORT: '1',
      ...process.env,
      PATH: `${path.dirname(binary)}${path.delimiter}${process.env.PATH}`,
    },
  });
  results.push({ major, version, passed: run.status === 0, note: run.status === 0 ? '' : `exit ${run.status ?? run.signal}` });
}

console.log('\nNode      suite');
for (const { version, passed, note } of results) {
  console.log(`${version.padEnd(10)}${passed ? 'passed' : `FAILED ${note}`}`);
}
const failed = results.filter((r) => !r.passed).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
