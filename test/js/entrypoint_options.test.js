'use strict';

// The entrypoint options of handoff() (user, stdio, noNewPrivileges) as
// checked values, what each way of starting the program does with them, and
// the execute check of the strategies without the native library: pure
// functions, called here directly. handoff() itself rejects each bad value
// before anything changes.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const paths = require('./support/paths.js');

const { entrypointOptions, strategyPlan, executePermission, searchPermission, unknownCredentialError } = require(
  path.join(paths.root, 'lib', 'request', 'entrypoint_options.js'),
);
const { handoff } = require(path.join(paths.root, 'handoff.js'));

const MAX_ID = 2 ** 32 - 2;
const checkedUser = (user) => entrypointOptions({ user }, null, false).user;
const checkedStdio = (stdio) => entrypointOptions({ stdio }, null, false).stdio;

test('user: each user string form is kept as the text the native lookup reads', () => {
  const rows = [
    ['name', 'app', 'app'],
    ['name:group', 'app:staff', 'app:staff'],
    ['uid', '1000', '1000'],
    ['uid:gid', '1000:1000', '1000:1000'],
    ['name:gid', 'app:50', 'app:50'],
    ['uid:group', '1000:staff', '1000:staff'],
    ['a number is a uid', 1000, '1000'],
    ['uid 0', 0, '0'],
    ['the largest uid', MAX_ID, String(MAX_ID)],
    ['non-ASCII name', 'ünïcode', 'ünïcode'],
    ['left out', undefined, undefined],
  ];
  for (const [trace, given, expected] of rows) assert.equal(checkedUser(given), expected, trace);
});

test('user: a value that is no user string is refused with Node codes', () => {
  const rows = [
    ['empty', '', 'ERR_INVALID_ARG_VALUE'],
    ['no user before the colon', ':staff', 'ERR_INVALID_ARG_VALUE'],
    ['no group after the colon', 'app:', 'ERR_INVALID_ARG_VALUE'],
    ['two colons', 'a:b:c', 'ERR_INVALID_ARG_VALUE'],
    ['a null byte', 'a\u0000b', 'ERR_INVALID_ARG_VALUE'],
    ['a numeric uid past uid_t', '4294967295', 'ERR_INVALID_ARG_VALUE'],
    ['a numeric gid past gid_t', 'app:99999999999', 'ERR_INVALID_ARG_VALUE'],
    ['a negative number', -1, 'ERR_OUT_OF_RANGE'],
    ['a fraction', 1.5, 'ERR_OUT_OF_RANGE'],
    ['(uid_t)-1, which means unchanged', 2 ** 32 - 1, 'ERR_OUT_OF_RANGE'],
    ['an object', { name: 'app' }, 'ERR_INVALID_ARG_TYPE'],
    ['null', null, 'ERR_INVALID_ARG_TYPE'],
    ['a boolean', true, 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [trace, given, code] of rows) {
    assert.throws(() => checkedUser(given), { code }, trace);
  }
  assert.throws(() => checkedUser(true), {
    name: 'TypeError',
    message: 'The "options.user" property must be of type string or number. Received type boolean (true)',
  });
});

test('stdio: each accepted entry becomes the descriptor the native call moves onto 0, 1 or 2', async (t) => {
  const file = fs.openSync(__filename, 'r');
  t.after(() => fs.closeSync(file));
  const stream = fs.createWriteStream('/dev/null');
  await new Promise((resolve) => stream.once('open', resolve));
  t.after(() => stream.destroy());
  const [left, right] = await new Promise((resolve) => {
    const server = net.createServer((accepted) => {
      server.close();
      resolve([client, accepted]);
    });
    let client;
    server.listen(0, '127.0.0.1', () => {
      client = net.connect(server.address().port, '127.0.0.1');
    });
  });
  t.after(() => {
    left.destroy();
    right.destroy();
  });
  const rows = [
    ['left out', undefined, []],
    ['all inherited is no rewiring', ['inherit', 'inherit', 'inherit'], []],
    ['ignore is /dev/null (-2)', ['ignore', 'inherit', 'ignore'], [-2, -1, -2]],
    ['descriptor numbers, 1 and 2 swapped', ['inherit', 2, 1], [-1, 2, 1]],
    ['a descriptor above 2', [file, 'inherit', 'inherit'], [file, -1, -1]],
    ['process.stdout and process.stderr', ['inherit', process.stderr, process.stdout], [-1, 2, 1]],
    ['an open fs.WriteStream', ['inherit', stream, 'inherit'], [-1, stream.fd, -1]],
    ['a net.Socket', [left, left, 'inherit'], [left._handle.fd, left._handle.fd, -1]],
  ];
  for (const [trace, given, expected] of rows) assert.deepEqual(checkedStdio(given), expected, trace);
});

test("stdio: 'pipe' and every other entry is ERR_INVALID_ARG_VALUE, a list not of three entries too", () => {
  const unopened = fs.createWriteStream('/dev/null');
  unopened.destroy();
  const entries = [
    ['pipe', 'pipe'],
    ['overlapped', 'overlapped'],
    ['undefined', undefined],
    ['null', null],
    ['a negative descriptor', -1],
    ['a fraction', 1.5],
    ['a descriptor past 2^31 - 1', 2 ** 31],
    ['a plain object with an fd', { fd: 1 }],
    ['a stream that is no longer open', unopened],
  ];
  for (const [trace, entry] of entries) {
    assert.throws(() => checkedStdio(['inherit', entry, 'inherit']), { code: 'ERR_INVALID_ARG_VALUE', message: /options\.stdio\[1\]/ }, trace);
  }
  assert.throws(() => checkedStdio(['inherit', 'inherit']), { code: 'ERR_INVALID_ARG_VALUE', message: /three entries/ });
  assert.throws(() => checkedStdio('inherit'), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('noNewPrivileges: a boolean, false when left out', () => {
  assert.equal(entrypointOptions({}, null, false).noNewPrivileges, false);
  assert.equal(entrypointOptions({ noNewPrivileges: true }, null, false).noNewPrivileges, true);
  assert.throws(() => entrypointOptions({ noNewPrivileges: 1 }, null, false), {
    code: 'ERR_INVALID_ARG_TYPE',
    message: 'The "options.noNewPrivileges" property must be of type boolean. Received type number (1)',
  });
});

test('HOME follows the user unless the environment the caller gave names it', () => {
  const rows = [
    ['no user', { env: ['HOME=/x'], envGiven: true, user: undefined }, false],
    ['the process environment', { env: null, envGiven: false, user: 'app' }, false],
    ["a worker's copy of process.env is not the caller's", { env: ['HOME=/x'], envGiven: false, user: 'app' }, false],
    ['given without HOME', { env: ['PATH=/bin'], envGiven: true, user: 'app' }, false],
    ['given with HOME', { env: ['PATH=/bin', 'HOME=/srv'], envGiven: true, user: 'app' }, true],
    ['a name that only starts with HOME', { env: ['HOMEDIR=/srv'], envGiven: true, user: 'app' }, false],
  ];
  for (const [trace, { env, envGiven, user }, expected] of rows) {
    assert.equal(entrypointOptions({ user }, env, envGiven).homeGiven, expected, trace);
  }
});

test('options are read as own properties, once each', () => {
  let reads = 0;
  const options = Object.create({ user: 'inherited', noNewPrivileges: true });
  Object.defineProperty(options, 'stdio', {
    enumerable: true,
    get() {
      reads += 1;
      return reads === 1 ? ['ignore', 'inherit', 'inherit'] : 'pipe';
    },
  });
  assert.deepEqual(entrypointOptions(options, null, false), { user: undefined, homeGiven: false, stdio: [-2, -1, -1], noNewPrivileges: false });
  assert.equal(reads, 1);
});

// A request as handoff.js checks it, with the entrypoint fields given.
function checkedRequest(fields) {
  return { user: undefined, homeGiven: false, stdio: [], noNewPrivileges: false, ...fields };
}

test('every strategy honours each option it can and rejects the others before anything changes', () => {
  const linux = { platform: 'linux', onMainThread: true };
  const rows = [
    // native: everything, as the native call's arguments.
    ['native, nothing asked', 'native', {}, linux, { flags: 0, user: undefined, stdio: [] }],
    ['native, everything', 'native', { user: 'app', homeGiven: true, stdio: [-2, 2, 1], noNewPrivileges: true }, linux, { flags: 12, user: 'app', stdio: [-2, 2, 1] }],
    ['native, HOME from the user', 'native', { user: 'app' }, linux, { flags: 0, user: 'app', stdio: [] }],
    // execve: ids through process.setgroups/setgid/setuid, nothing else.
    ['execve, nothing asked', 'execve', {}, linux, { identity: undefined }],
    ['execve, uid:gid with HOME', 'execve', { user: '1000:50', homeGiven: true }, linux, { identity: { groups: [50], gid: 50, uid: 1000 } }],
    ['execve, a name', 'execve', { user: 'app:50', homeGiven: true }, linux, /cannot read the user database/],
    ['execve, a uid alone', 'execve', { user: '1000', homeGiven: true }, linux, /cannot read the user database/],
    ['execve, HOME not given', 'execve', { user: '1000:50' }, linux, /home directory/],
    ['execve, from a worker', 'execve', { user: '1000:50', homeGiven: true }, { platform: 'darwin', onMainThread: false }, /main thread only/],
    ['execve, stdio', 'execve', { stdio: [-1, 2, 1] }, linux, /options\.stdio/],
    ['execve, noNewPrivileges', 'execve', { noNewPrivileges: true }, linux, /options\.noNewPrivileges/],
    // spawn: stdio is spawn's own option; its uid and gid would leave the
    // program without the user's groups, so a user is refused everywhere.
    ['spawn, nothing asked', 'spawn', {}, { platform: 'win32', onMainThread: true }, { stdio: ['inherit', 'inherit', 'inherit'] }],
    ['spawn, stdio', 'spawn', { stdio: [-2, 2, 7] }, { platform: 'win32', onMainThread: true }, { stdio: ['ignore', 2, 7] }],
    ['spawn, uid:gid with HOME', 'spawn', { user: '1000:50', homeGiven: true, stdio: [-1, -1, 1] }, { platform: 'darwin', onMainThread: true }, /options\.user .*without the user's groups/],
    ['spawn, a name', 'spawn', { user: 'app', homeGiven: true }, { platform: 'linux', onMainThread: true }, /options\.user .*without the user's groups/],
    ['spawn, a user on Windows', 'spawn', { user: '1000:50', homeGiven: true }, { platform: 'win32', onMainThread: true }, /Windows has no uid/],
    ['spawn, noNewPrivileges', 'spawn', { noNewPrivileges: true }, { platform: 'linux', onMainThread: true }, /options\.noNewPrivileges/],
  ];
  for (const [trace, strategy, fields, host, expected] of rows) {
    const request = checkedRequest(fields);
    const before = structuredClone(request);
    if (expected instanceof RegExp) {
      assert.throws(() => strategyPlan(strategy, request, host), { name: 'TypeError', code: 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM', message: expected }, trace);
      assert.throws(() => strategyPlan(strategy, request, host), { message: new RegExp(`with ${strategy}: `) }, trace);
    } else {
      assert.deepEqual(strategyPlan(strategy, request, host), expected, trace);
    }
    assert.deepEqual(request, before, `${trace}: the request is left as it was`);
  }
  assert.throws(() => strategyPlan('fork', checkedRequest({}), linux), { code: 'ERR_INVALID_ARG_VALUE' });
});

test('executePermission chooses the mode class as the kernel does', () => {
  const stats = (mode, uid, gid, file = true) => ({ mode, uid, gid, isFile: () => file });
  const app = { uid: 1000, gid: 1000, groups: [1000, 50] };
  const rows = [
    ['owner with x', stats(0o700, 1000, 0), app, true],
    ['owner without x, others with x', stats(0o071, 1000, 0), app, false],
    ['primary group with x', stats(0o710, 0, 1000), app, true],
    ['supplementary group with x', stats(0o710, 0, 50), app, true],
    ['group without x, others with x', stats(0o701, 0, 50), app, false],
    ['others with x', stats(0o701, 0, 0), app, true],
    ['no x at all', stats(0o666, 1000, 1000), app, false],
    ['root: any x bit', stats(0o001, 5, 5), { uid: 0, gid: 0, groups: [0] }, true],
    ['root: no x bit', stats(0o600, 0, 0), { uid: 0, gid: 0, groups: [0] }, false],
    ['not a regular file', stats(0o755, 1000, 1000, false), app, false],
  ];
  for (const [trace, file, identity, expected] of rows) assert.equal(executePermission(file, identity), expected, trace);
});

test('searchPermission: a directory on the way, by the same class, and any for root', () => {
  const directory = (mode, uid, gid, isDirectory = true) => ({ mode, uid, gid, isDirectory: () => isDirectory });
  const app = { uid: 1000, gid: 1000, groups: [1000, 50] };
  const root = { uid: 0, gid: 0, groups: [0] };
  const rows = [
    ['owner with x', directory(0o700, 1000, 0), app, true],
    ['owner without x, others with x', directory(0o671, 1000, 0), app, false],
    ['supplementary group with x', directory(0o750, 0, 50), app, true],
    ['others without x', directory(0o750, 0, 0), app, false],
    ['root: no x bit at all', directory(0o000, 5, 5), root, true],
    ['not a directory, even for root', directory(0o755, 0, 0, false), root, false],
  ];
  for (const [trace, stats, identity, expected] of rows) assert.equal(searchPermission(stats, identity), expected, trace);
});

test("an unknown user or group is Node's ERR_UNKNOWN_CREDENTIAL, naming it", () => {
  assert.equal(unknownCredentialError({ code: 'ENOENT' }), undefined);
  const user = unknownCredentialError({ unknown: 'user', name: 'nobody-here' });
  assert.deepEqual([user.code, user.message], ['ERR_UNKNOWN_CREDENTIAL', 'User identifier does not exist: nobody-here']);
  const group = unknownCredentialError({ unknown: 'group', name: 'no-group' });
  assert.deepEqual([group.code, group.message], ['ERR_UNKNOWN_CREDENTIAL', 'Group identifier does not exist: no-group']);
});

test('handoff() rejects a bad entrypoint option before it looks at the program', async () => {
  const rows = [
    [{ stdio: ['pipe', 'inherit', 'inherit'] }, 'ERR_INVALID_ARG_VALUE'],
    [{ user: 'a:b:c' }, 'ERR_INVALID_ARG_VALUE'],
    [{ user: -5 }, 'ERR_OUT_OF_RANGE'],
    [{ noNewPrivileges: 'yes' }, 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [options, code] of rows) {
    await assert.rejects(handoff('exec-handoff-no-such-program', ['x'], options), { code }, JSON.stringify(options));
  }
  assert.equal(fs.readFileSync('/proc/self/status', 'utf8').match(/^NoNewPrivs:\s*(\d)/m)[1], '0');
});
