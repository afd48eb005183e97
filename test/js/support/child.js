'use strict';

// Runs a JavaScript snippet in a fresh Node process, for tests whose subject
// ends the process (execvp) or needs a clean module state.

const { spawnSync } = require('node:child_process');

// `script` sees `paths` (this suite's build paths) as a global binding.
function runNode(script, { env = {}, input, timeout = 30_000, args = [] } = {}) {
  const prelude = `const paths = require(${JSON.stringify(require.resolve('./paths.js'))});\n`;
  const result = spawnSync(process.execPath, [...args, '-e', prelude + script], {
    env: { ...process.env, ...env },
    input,
    timeout,
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
  if (result.error) throw result.error;
  return result;
}

module.exports = { runNode };
