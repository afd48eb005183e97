'use strict';

// The runtime each strategy is tested under on Linux: this one, but for the
// execve strategy on a Node without process.execve (before 22.15), where the
// newest Node of 22 or later in the runtime cache of test/support/runtimes.js
// stands in (test/matrix.js runs the suite under those Nodes themselves).

const fs = require('node:fs');
const path = require('node:path');
const { cacheRoot } = require('../../support/runtimes.js');

function newestCachedNode(minimumMajor) {
  let entries = [];
  try {
    entries = fs.readdirSync(cacheRoot);
  } catch {
    return undefined;
  }
  const found = entries
    .map((name) => /^node-(\d+)\.(\d+)\.(\d+)$/.exec(name))
    .filter((match) => match !== null && Number(match[1]) >= minimumMajor)
    .sort((a, b) => a[1] - b[1] || a[2] - b[2] || a[3] - b[3])
    .map((match) => path.join(cacheRoot, match[0], 'bin', 'node'))
    .filter((binary) => fs.existsSync(binary));
  return found.at(-1);
}

// { runtime } or { skip: why }.
function runtimeFor(strategy) {
  if (strategy !== 'execve' || typeof process.execve === 'function') return { runtime: process.execPath };
  const runtime = newestCachedNode(23);
  if (runtime !== undefined) return { runtime };
  return {
    skip:
      `Node ${process.version} has no process.execve and no Node 23 or later is in ${cacheRoot} ` +
      '(node test/matrix.js 24 fetches one)',
  };
}

module.exports = { runtimeFor };
