'use strict';

// The entrypoint options of handoff() (user, stdio, noNewPrivileges, umask,
// rlimits, capabilities) as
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

test('stdio past 2: a descriptor, stream or listening server at its number; ignore, null and undefined leave it be', async (t) => {
  const file = fs.openSync(__filename, 'r');
  t.after(() => fs.closeSync(file));
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const listening = server._handle.fd;
  const idle = net.createServer();
  const rows = [
    ['a listening server at 3, a descriptor at 4', ['inherit', 'inherit', 'inherit', server, file], [-1, -1, -1, listening, file]],
    // -1 past 2 is "no rewiring", as for 0-2: kept if keepFds says so.
    ['null, undefined, a hole and ignore in between', Object.assign(['inherit', 'inherit', 'inherit', null, undefined], { 6: 'ignore', 7: file }), [-1, -1, -1, -1, -1, -1, -1, file]],
    ["'inherit' past 2 keeps this process's own descriptor there", ['inherit', 'inherit', 'inherit', 'inherit'], [-1, -1, -1, 3]],
    ['trailing entries that change nothing are dropped', ['ignore', 'inherit', 'inherit', null, 'ignore'], [-2, -1, -1]],
    ['nothing changed at all is no rewiring', ['inherit', 'inherit', 'inherit', null, undefined], []],
    ['a server at 0-2 too', [server, 'inherit', 'inherit'], [listening, -1, -1]],
  ];
  for (const [trace, given, expected] of rows) assert.deepEqual(checkedStdio(given), expected, trace);
  const refused = [
    ['a server that does not listen', idle, /options\.stdio\[3\]' must be a server that is listening/],
    ["'pipe'", 'pipe', /options\.stdio\[3\]' must be 'inherit', 'ignore', null, undefined, a descriptor/],
    ['a negative number', -3, /options\.stdio\[3\]/],
  ];
  for (const [trace, entry, message] of refused) {
    assert.throws(() => checkedStdio(['inherit', 'inherit', 'inherit', entry]), { code: 'ERR_INVALID_ARG_VALUE', message }, trace);
  }
  // null and undefined stay refused at 0-2, where they would mean a pipe to spawn.
  assert.throws(() => checkedStdio([null, 'inherit', 'inherit']), { code: 'ERR_INVALID_ARG_VALUE', message: /options\.stdio\[0\]/ });
});

test('umask: an integer from 0 to 0o777, in the words of Node', () => {
  const checkedUmask = (umask) => entrypointOptions({ umask }, null, false).umask;
  for (const umask of [undefined, 0, 0o22, 0o777]) assert.equal(checkedUmask(umask), umask);
  const rows = [
    ['a string', '022', 'ERR_INVALID_ARG_TYPE', 'The "options.umask" property must be of type number. Received type string (\'022\')'],
    ['a fraction', 1.5, 'ERR_OUT_OF_RANGE', 'The value of "options.umask" is out of range. It must be an integer. Received 1.5'],
    ['negative', -1, 'ERR_OUT_OF_RANGE', 'The value of "options.umask" is out of range. It must be >= 0 && <= 511. Received -1'],
    ['past 0o777', 0o1000, 'ERR_OUT_OF_RANGE', 'The value of "options.umask" is out of range. It must be >= 0 && <= 511. Received 512'],
  ];
  for (const [trace, umask, code, message] of rows) assert.throws(() => checkedUmask(umask), { code, message }, trace);
});

test("rlimits: prlimit's names as the kernel's numbers, a number for both limits, a side left out kept", () => {
  const checkedRlimits = (rlimits) => entrypointOptions({ rlimits }, null, false).rlimits;
  const rows = [
    ['left out', undefined, []],
    ['a number sets soft and hard', { nofile: 1024 }, [7, 1024, 1024]],
    ['Infinity is unlimited', { core: Infinity }, [4, Infinity, Infinity]],
    ['soft and hard', { nofile: { soft: 1024, hard: 4096 } }, [7, 1024, 4096]],
    ['soft alone: hard as it is (-1)', { stack: { soft: 8_388_608 } }, [3, 8_388_608, -1]],
    ['hard alone', { nproc: { hard: 0 } }, [6, -1, 0]],
  ];
  for (const [trace, given, expected] of rows) assert.deepEqual(checkedRlimits(given), expected, trace);
  const refused = [
    ['an unknown name', { files: 10 }, 'ERR_INVALID_ARG_VALUE', /The property 'options\.rlimits' must have prlimit's names as keys: .*nofile.*Received 'files'/],
    ['an array', [1], 'ERR_INVALID_ARG_TYPE', /"options\.rlimits" property must be of type object/],
    ['negative', { nofile: -1 }, 'ERR_OUT_OF_RANGE', /"options\.rlimits\.nofile" is out of range\. It must be an integer >= 0 && <= 9007199254740991, or Infinity\. Received -1/],
    ['a fraction', { cpu: 1.5 }, 'ERR_OUT_OF_RANGE', /options\.rlimits\.cpu/],
    ['NaN', { cpu: Number.NaN }, 'ERR_OUT_OF_RANGE', /options\.rlimits\.cpu/],
    ['-Infinity', { cpu: -Infinity }, 'ERR_OUT_OF_RANGE', /options\.rlimits\.cpu/],
    ['past 2^53', { fsize: 2 ** 60 }, 'ERR_OUT_OF_RANGE', /options\.rlimits\.fsize/],
    ['a string', { nofile: '1024' }, 'ERR_INVALID_ARG_TYPE', /"options\.rlimits\.nofile" property must be of type number or object/],
    ['a side of the wrong type', { nofile: { soft: '1' } }, 'ERR_INVALID_ARG_TYPE', /options\.rlimits\.nofile\.soft/],
    ['soft above hard', { nofile: { soft: 10, hard: 5 } }, 'ERR_OUT_OF_RANGE', /"options\.rlimits\.nofile\.soft" is out of range\. It must be <= 5 \(the hard limit\)\. Received 10/],
    ['soft above hard, hard a count', { core: { soft: Infinity, hard: 0 } }, 'ERR_OUT_OF_RANGE', /options\.rlimits\.core\.soft/],
    ['neither side', { nofile: {} }, 'ERR_INVALID_ARG_VALUE', /options\.rlimits\.nofile' must have soft, hard or both/],
  ];
  for (const [trace, given, code, message] of refused) assert.throws(() => checkedRlimits(given), { code, message }, trace);
  // Read as own enumerable properties: one on the prototype steers nothing.
  assert.deepEqual(checkedRlimits(Object.create({ nofile: 5 })), []);
});

test('capabilities: names from capabilities(7), with or without CAP_, in any case, as numbers once each', () => {
  const checkedCapabilities = (capabilities) => entrypointOptions({ capabilities }, null, false).capabilities;
  const rows = [
    ['left out', undefined, undefined],
    ['the empty set', [], []],
    ['bare, prefixed, upper case', ['net_bind_service', 'CAP_CHOWN', 'Cap_Sys_Admin'], [0, 10, 21]],
    ['twice is once', ['kill', 'CAP_KILL'], [5]],
    ['the last the list knows', ['checkpoint_restore'], [40]],
  ];
  for (const [trace, given, expected] of rows) assert.deepEqual(checkedCapabilities(given), expected, trace);
  const refused = [
    ['an unknown name', ['net_bind'], 'ERR_INVALID_ARG_VALUE', /The property 'options\.capabilities\[0\]' must be a capability's name from capabilities\(7\)/],
    ['CAP_ alone', ['kill', 'CAP_'], 'ERR_INVALID_ARG_VALUE', /options\.capabilities\[1\]/],
    ['a number', [10], 'ERR_INVALID_ARG_TYPE', /"options\.capabilities\[0\]" property must be of type string/],
    ['a string, not a list', 'net_bind_service', 'ERR_INVALID_ARG_TYPE', /"options\.capabilities" property must be an instance of Array/],
  ];
  for (const [trace, given, code, message] of refused) assert.throws(() => checkedCapabilities(given), { code, message }, trace);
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
  assert.deepEqual(entrypointOptions(options, null, false), {
    user: undefined,
    homeGiven: false,
    stdio: [-2, -1, -1],
    noNewPrivileges: false,
    umask: undefined,
    rlimits: [],
    capabilities: undefined,
  });
  assert.equal(reads, 1);
});

// The native call's arguments when no entrypoint option is given.
const NATIVE_NONE = Object.freeze({ flags: 0, user: undefined, stdio: [], umask: -1, rlimits: [], capabilities: [] });

// A request as handoff.js checks it, with the entrypoint fields given.
function checkedRequest(fields) {
  return { user: undefined, homeGiven: false, stdio: [], noNewPrivileges: false, umask: undefined, rlimits: [], capabilities: undefined, ...fields };
}

test('every strategy honours each option it can and rejects the others before anything changes', () => {
  const linux = { platform: 'linux', onMainThread: true };
  const rows = [
    // native: everything, as the native call's arguments.
    ['native, nothing asked', 'native', {}, linux, { ...NATIVE_NONE }],
    [
      'native, everything',
      'native',
      { user: 'app', homeGiven: true, stdio: [-2, 2, 1, 9], noNewPrivileges: true, umask: 0o27, rlimits: [7, 10, 20], capabilities: [10] },
      linux,
      { flags: 28, user: 'app', stdio: [-2, 2, 1, 9], umask: 0o27, rlimits: [7, 10, 20], capabilities: [10] },
    ],
    ['native, HOME from the user', 'native', { user: 'app' }, linux, { ...NATIVE_NONE, user: 'app' }],
    ['native, the empty capability set is given', 'native', { capabilities: [] }, linux, { ...NATIVE_NONE, flags: 16 }],
    // execve: ids through process.setgroups/setgid/setuid and the umask,
    // nothing else.
    ['execve, nothing asked', 'execve', {}, linux, { identity: undefined, umask: undefined }],
    ['execve, umask', 'execve', { umask: 0o77 }, linux, { identity: undefined, umask: 0o77 }],
    ['execve, uid:gid with HOME', 'execve', { user: '1000:50', homeGiven: true }, linux, { identity: { groups: [50], gid: 50, uid: 1000 }, umask: undefined }],
    ['execve, stdio past 2', 'execve', { stdio: [-1, -1, -1, 5] }, linux, /options\.stdio .*chosen numbers/],
    ['execve, rlimits', 'execve', { rlimits: [7, 10, 10] }, linux, /options\.rlimits .*Node cannot set resource limits/],
    ['execve, capabilities', 'execve', { capabilities: [] }, linux, /options\.capabilities .*Node cannot set capabilities/],
    ['execve, a name', 'execve', { user: 'app:50', homeGiven: true }, linux, /cannot read the user database/],
    ['execve, a uid alone', 'execve', { user: '1000', homeGiven: true }, linux, /cannot read the user database/],
    ['execve, HOME not given', 'execve', { user: '1000:50' }, linux, /home directory/],
    ['execve, from a worker', 'execve', { user: '1000:50', homeGiven: true }, { platform: 'darwin', onMainThread: false }, /main thread only/],
    ['execve, stdio', 'execve', { stdio: [-1, 2, 1] }, linux, /options\.stdio/],
    ['execve, noNewPrivileges', 'execve', { noNewPrivileges: true }, linux, /options\.noNewPrivileges/],
    // spawn: stdio is spawn's own option; its uid and gid would leave the
    // program without the user's groups, so a user is refused everywhere.
    ['spawn, nothing asked', 'spawn', {}, { platform: 'win32', onMainThread: true }, { stdio: ['inherit', 'inherit', 'inherit'], umask: undefined }],
    ['spawn, stdio', 'spawn', { stdio: [-2, 2, 7] }, { platform: 'win32', onMainThread: true }, { stdio: ['ignore', 2, 7], umask: undefined }],
    // Past 2, a number left as it would be is 'ignore', where keepFds may
    // place its own.
    ['spawn, stdio past 2 and umask', 'spawn', { stdio: [-1, -1, -1, -1, 8], umask: 0o22 }, linux, { stdio: ['inherit', 'inherit', 'inherit', 'ignore', 8], umask: 0o22 }],
    ['spawn, stdio past 2 on Windows', 'spawn', { stdio: [-1, -1, -1, 8] }, { platform: 'win32', onMainThread: true }, /options\.stdio .*0, 1 and 2 alone/],
    ['spawn, umask on Windows', 'spawn', { umask: 0o22 }, { platform: 'win32', onMainThread: true }, /options\.umask .*Windows has no umask/],
    ['spawn, rlimits', 'spawn', { rlimits: [7, 10, 10] }, linux, /options\.rlimits .*spawn cannot set resource limits/],
    ['spawn, capabilities', 'spawn', { capabilities: [10] }, { platform: 'win32', onMainThread: true }, /options\.capabilities .*spawn cannot set capabilities/],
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
    [{ umask: 0o1000 }, 'ERR_OUT_OF_RANGE'],
    [{ rlimits: { nofiles: 1 } }, 'ERR_INVALID_ARG_VALUE'],
    [{ capabilities: ['no_such_capability'] }, 'ERR_INVALID_ARG_VALUE'],
  ];
  for (const [options, code] of rows) {
    await assert.rejects(handoff('exec-handoff-no-such-program', ['x'], options), { code }, JSON.stringify(options));
  }
  assert.equal(fs.readFileSync('/proc/self/status', 'utf8').match(/^NoNewPrivs:\s*(\d)/m)[1], '0');
});
