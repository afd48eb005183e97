'use strict';

// The test files of each suite, found here and nowhere else, so that every
// runner (npm test, the version matrix, the sanitizer run, the hardening
// run) runs the same set.
//   node test/support/suites.js js [stress]   the files, one a line, relative to the root
//   require('./suites.js').files('js')   the same list, for the scripts
// A suite is a folder under test/; its files are *.test.js and *.test.mjs
// directly in it, in name order.

const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const SUITES = ['js', 'stress'];

function files(...suites) {
  return suites.flatMap((suite) => {
    if (!SUITES.includes(suite)) throw new Error(`no test suite named ${suite} (there are ${SUITES.join(', ')})`);
    return fs
      .readdirSync(path.join(root, 'test', suite))
      .filter((name) => name.endsWith('.test.js') || name.endsWith('.test.mjs'))
      .sort()
      .map((name) => path.join('test', suite, name));
  });
}

module.exports = { root, files };

if (require.main === module) {
  try {
    const asked = process.argv.slice(2);
    for (const file of files(...(asked.length > 0 ? asked : ['js']))) console.log(file);
  } catch (error) {
    console.error(`suites: ${error.message}`);
    process.exit(2);
  }
}
