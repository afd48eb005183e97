'use strict';

// The package loaded with require, as a CommonJS user does; runs one case of
// cases.cjs (argv: the case's name).
const native = require('exec-handoff');
const { handoff } = require('exec-handoff/handoff');
const { run } = require('./cases.cjs');

run(process.argv.at(-1), { native, handoff, how: 'require' }).catch((error) => {
  process.stderr.write(`${error?.stack ?? error}\n`);
  process.exitCode = 1;
});
