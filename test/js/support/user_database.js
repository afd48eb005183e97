'use strict';

// The namespace harness of the tests that change users: each run in a mount
// namespace of its own in which /etc/passwd and /etc/group are the
// fixture's (fixtures/user_database), so that the users, their groups and
// homes are known whatever machine runs the suite. That needs root, as
// changing users does; notRoot() and whyNot() say why a test is skipped.

const path = require('node:path');
const { spawnSync } = require('node:child_process');

const DATABASE = path.join(__dirname, '..', 'fixtures', 'user_database');

// Runs argv with the fixture's user database in place of the machine's.
function withDatabase(argv, { env = process.env } = {}) {
  const mounts = 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"';
  const result = spawnSync(
    'unshare',
    ['--mount', '--propagation', 'private', 'sh', '-c', mounts, 'sh', path.join(DATABASE, 'passwd'), path.join(DATABASE, 'group'), ...argv],
    { encoding: 'utf8', env, timeout: 60_000 },
  );
  if (result.error) throw result.error;
  return result;
}

function notRoot() {
  if (process.platform !== 'linux') return 'changing users is tested on Linux only';
  if (process.getuid() !== 0) return 'changing users needs root (CI runs these as root)';
  return undefined;
}

// undefined where the fixture's database can be put in place; else why not.
function whyNot() {
  const reason = notRoot();
  if (reason !== undefined) return reason;
  const probe = withDatabase(['id', '-un', '2001']);
  if (probe.status !== 0 || probe.stdout.trim() !== 'app') {
    return `a mount namespace with the fixture user database cannot be made here: ${probe.stderr.trim() || probe.stdout.trim()}`;
  }
  return undefined;
}

module.exports = { withDatabase, notRoot, whyNot };
