'use strict';

// The package as npm pack makes it, less the prebuilt libraries (npm pack
// --ignore-scripts skips the prepack step that builds them): what an OS
// that loads no library installs. EXEC_HANDOFF_TEST_TARBALL names another
// tarball to use instead. Returns the tarball's path, written into `dir`.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

function tarballWithoutPrebuilds(dir) {
  if (process.env.EXEC_HANDOFF_TEST_TARBALL) return path.resolve(process.env.EXEC_HANDOFF_TEST_TARBALL);
  const pack = spawnSync('npm', ['pack', '--ignore-scripts', '--json', '--pack-destination', dir], {
    cwd: root,
    encoding: 'utf8',
    timeout: 600_000,
  });
  if (pack.error) throw pack.error;
  assert.equal(pack.status, 0, pack.stderr);
  const [report] = JSON.parse(pack.stdout.slice(pack.stdout.indexOf('[')));
  return path.join(dir, report.filename);
}

module.exports = { tarballWithoutPrebuilds };
