'use strict';

// handoff() with `rlimits` and `capabilities`, as root sets them in a
// container entrypoint: the program's /proc/self/limits against what
// util-linux prlimit gives it, its five Cap* lines against setpriv's, the
// whole entrypoint shell line against one call, each refusal with the
// limits, umask, ids, capabilities and descriptors left as they were, and
// the statuses 126 and 127 of an exec that fails past a change with no way
// back (a lowered hard limit, a shrunk bounding set).
//
// Setting limits above the current ones and capabilities needs root, and
// the runs as the fixture's users need the mount namespace of
// support/user_database.js: elsewhere the tests skip and say why.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');
const { withDatabase, notRoot, whyNot } = require('./support/user_database.js');

const HANDOFF = path.join(paths.root, 'handoff.js');

const rootSkip = notRoot();
const skip = whyNot();
if (rootSkip !== undefined) console.log(`# rlimits and capabilities: skipped, ${rootSkip}`);
else if (skip !== undefined) console.log(`# capabilities as another user: skipped, ${skip}`);

// The child: hands over with the options that `options` (JavaScript source)
// builds; a rejection prints the error and whether the process is as it
// was before the call: ids, groups, limits, umask, the calling thread's
// capabilities and no_new_privs bit, every descriptor by what it is on and
// its flags.
function child(file, args, options) {
  return `
    const fs = require('node:fs');
    const { handoff } = require(${JSON.stringify(HANDOFF)});
    const fds = () => fs.readdirSync('/proc/self/fd').map((fd) => {
      try { return [fd, fs.readlinkSync('/proc/self/fd/' + fd), fs.readFileSync('/proc/self/fdinfo/' + fd, 'utf8').match(/^flags:.*$/m)[0]]; }
      catch { return [fd]; }
    });
    const state = () => JSON.stringify({
      ids: [process.getuid(), process.geteuid(), process.getgid(), process.getegid()],
      groups: process.getgroups(),
      limits: fs.readFileSync('/proc/self/limits', 'utf8'),
      status: fs.readFileSync('/proc/thread-self/status', 'utf8').match(/^(Umask|Cap\\w+|NoNewPrivs):.*$/gm),
      fds: fds(),
    });
    const before = state();
    handoff(${JSON.stringify(file)}, ${JSON.stringify(args)}, ${options}).catch((error) => {
      const { code, syscall, message } = error;
      console.log(JSON.stringify({ rejected: { code, syscall, message }, unchanged: state() === before }));
    });`;
}

function run(argv, database) {
  if (database) return withDatabase(argv);
  const result = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', timeout: 60_000 });
  if (result.error) throw result.error;
  return result;
}

function handoffChild(file, args, options, { prefix = [], database = false } = {}) {
  return run([...prefix, process.execPath, '-e', child(file, args, options)], database);
}

// The limits this process runs with, by prlimit's name: { soft, hard },
// Infinity for unlimited.
const NAMES = {
  'Max cpu time': 'cpu', 'Max file size': 'fsize', 'Max data size': 'data', 'Max stack size': 'stack',
  'Max core file size': 'core', 'Max resident set': 'rss', 'Max processes': 'nproc', 'Max open files': 'nofile',
  'Max locked memory': 'memlock', 'Max address space': 'as', 'Max file locks': 'locks', 'Max pending signals': 'sigpending',
  'Max msgqueue size': 'msgqueue', 'Max nice priority': 'nice', 'Max realtime priority': 'rtprio', 'Max realtime timeout': 'rttime',
};
function currentLimits() {
  const limits = {};
  for (const line of fs.readFileSync('/proc/self/limits', 'utf8').split('\n').slice(1)) {
    const match = /^(.+?)\s{2,}(\S+)\s+(\S+)/.exec(line);
    if (match === null) continue;
    const value = (text) => (text === 'unlimited' ? Infinity : Number(text));
    limits[NAMES[match[1]]] = { soft: value(match[2]), hard: value(match[3]) };
  }
  return limits;
}
const shown = (value) => (value === Infinity ? 'unlimited' : String(value));
const limitsSource = (rlimits) => JSON.stringify(rlimits, (key, value) => (value === Infinity ? '@Infinity' : value)).replaceAll('"@Infinity"', 'Infinity');

test("the program's limits are what prlimit gives it, for every name and form", { skip: rootSkip }, () => {
  const current = currentLimits();
  // Below every hard limit (none is raised: that needs CAP_SYS_RESOURCE),
  // each name its own value, so that a name taken for another shows. The
  // address space and the data size stay at their hard limits: the
  // sanitizers' runtime, which the sanitized suite's programs load too,
  // reserves terabytes.
  const every = {};
  Object.values(NAMES).forEach((name, index) => {
    const own = name === 'nofile' ? 1000 + index : 2 ** 40 + index;
    every[name] = name === 'as' || name === 'data' ? current[name].hard : Math.min(current[name].hard, own);
  });
  const { nofile, msgqueue } = current;
  const rows = [
    ['a number sets soft and hard', { nofile: nofile.hard }, [`--nofile=${shown(nofile.hard)}`]],
    ['soft and hard, the hard one lowered', { nofile: { soft: 512, hard: 1024 } }, ['--nofile=512:1024']],
    ['a core limit at its hard one (Infinity where that is unlimited)', { core: current.core.hard }, [`--core=${shown(current.core.hard)}`]],
    ['soft alone', { stack: { soft: 1_048_576 } }, ['--stack=1048576:']],
    ['hard alone', { msgqueue: { hard: msgqueue.soft } }, [`--msgqueue=:${shown(msgqueue.soft)}`]],
    ['every name at once', every, Object.entries(every).map(([name, value]) => `--${name}=${shown(value)}`)],
  ];
  for (const [trace, rlimits, flags] of rows) {
    const result = handoffChild('cat', ['cat', '/proc/self/limits'], `{ rlimits: ${limitsSource(rlimits)} }`);
    assert.deepEqual([result.status, result.stderr], [0, ''], trace);
    const reference = run(['prlimit', ...flags, 'cat', '/proc/self/limits']);
    assert.equal(reference.status, 0, reference.stderr);
    assert.equal(result.stdout, reference.stdout, trace);
  }
});

const REPORT = ['sh', '-c', "grep -E '^(Cap|NoNewPrivs)' /proc/self/status; id; umask"];
const setpriv = (user, caps) => {
  const set = caps.length === 0 ? '-all' : `-all,${caps.map((cap) => `+${cap}`).join(',')}`;
  if (user === undefined) return ['setpriv', `--bounding-set=${set}`, `--inh-caps=${set}`];
  return ['setpriv', `--reuid=${user}`, `--regid=${user}`, '--init-groups', `--inh-caps=${set}`, `--ambient-caps=${set}`, `--bounding-set=${set}`];
};

test("the program's capability sets are setpriv's, with a change of user and without", { skip }, () => {
  const rows = [
    ['as app, one kept', { user: 'app', capabilities: ['net_bind_service'] }, setpriv('app', ['net_bind_service'])],
    ['as app, two, spelled with CAP_ and in any case', { user: 'app', capabilities: ['CAP_NET_RAW', 'Chown'] }, setpriv('app', ['net_raw', 'chown'])],
    ['as app, none', { user: 'app', capabilities: [] }, setpriv('app', [])],
    ['root confined to one', { capabilities: ['net_bind_service'] }, setpriv(undefined, ['net_bind_service'])],
    ['root confined to none', { capabilities: [] }, setpriv(undefined, [])],
  ];
  for (const [trace, options, reference] of rows) {
    const result = handoffChild(REPORT[0], REPORT, JSON.stringify(options), { database: true });
    assert.deepEqual([result.status, result.stderr], [0, ''], trace);
    const expected = withDatabase([...reference, ...REPORT]);
    assert.equal(expected.status, 0, expected.stderr);
    assert.equal(result.stdout, expected.stdout, trace);
  }
});

test('one call does what the entrypoint shell line does', { skip }, () => {
  const nofile = Math.min(currentLimits().nofile.hard, 65536);
  const shell = `ulimit -n ${nofile} && umask 0027 && exec "$@"`;
  const reference = withDatabase(['sh', '-c', shell, 'sh', ...setpriv('app', ['net_bind_service']), 'sh', '-c', `${REPORT[2]}; ulimit -n`]);
  assert.equal(reference.status, 0, reference.stderr);
  const options = `{ user: 'app', capabilities: ['net_bind_service'], rlimits: { nofile: ${nofile} }, umask: 0o027 }`;
  const result = handoffChild('sh', ['sh', '-c', `${REPORT[2]}; ulimit -n`], options, { database: true });
  assert.deepEqual([result.status, result.stderr, result.stdout], [0, '', reference.stdout]);
});

test('each refusal comes before anything changes, and the process goes on as it was', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-limits-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // Found, then refused by the kernel: every step that can be undone ran.
  const notExecutable = path.join(dir, 'not-executable');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n');
  fs.chmodSync(notExecutable, 0o644);
  const { nofile, msgqueue } = currentLimits();
  const nrOpen = Number(fs.readFileSync('/proc/sys/fs/nr_open', 'utf8'));
  const rows = [
    ['a hard limit raised without CAP_SYS_RESOURCE', ['setpriv', '--bounding-set=-sys_resource'], 'id', `{ rlimits: { nofile: { hard: ${nofile.hard + 1} } } }`, { code: 'EPERM', syscall: 'setrlimit' }],
    ['a descriptor limit past fs.nr_open', [], 'id', `{ rlimits: { nofile: ${nrOpen + 1} } }`, { code: 'EPERM', syscall: 'setrlimit' }],
    ['a soft limit above the current hard one', [], 'id', `{ rlimits: { msgqueue: { soft: ${msgqueue.hard + 1} } } }`, { code: 'EINVAL', syscall: 'setrlimit' }],
    ['a capability this process does not hold', ['setpriv', '--bounding-set=-net_raw'], 'id', "{ capabilities: ['net_raw'] }", { code: 'EPERM', syscall: 'capset' }],
    ['a bounding set to shrink without CAP_SETPCAP', ['setpriv', '--bounding-set=-setpcap'], 'id', "{ capabilities: ['chown'] }", { code: 'EPERM', syscall: 'prctl' }],
    ['an unknown user beside every other option', [], 'id', "{ user: 'app-not-here', capabilities: ['chown'], rlimits: { nofile: 64 }, umask: 0o77 }", { code: 'ERR_UNKNOWN_CREDENTIAL' }],
    // The bounding set already {chown}: only the inheritable set, the soft
    // limit, the umask and descriptor 3 change, and all go back.
    [
      'every reversible step, then the exec refused',
      ['setpriv', '--bounding-set=-all,+chown'],
      notExecutable,
      "{ capabilities: ['chown'], rlimits: { nofile: { soft: 64 } }, umask: 0o77, stdio: ['inherit', 'inherit', 'inherit', 2] }",
      { code: 'EACCES', syscall: 'execve' },
    ],
  ];
  for (const [trace, prefix, file, options, expected] of rows) {
    const result = handoffChild(file, [file], options, { prefix, database: true });
    assert.deepEqual([result.status, result.stderr], [0, ''], trace);
    const { rejected, unchanged } = JSON.parse(result.stdout);
    for (const [key, value] of Object.entries(expected)) assert.equal(rejected[key], value, `${trace}: ${key}`);
    assert.equal(unchanged, true, `${trace}: the process afterwards`);
  }
});

test('an exec that fails past a lowered hard limit or a shrunk bounding set ends the process: 126, 127 for ENOENT', { skip: rootSkip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-limits-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const notExecutable = path.join(dir, 'not-executable');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n');
  fs.chmodSync(notExecutable, 0o644);
  const orphan = path.join(dir, 'orphan');
  fs.writeFileSync(orphan, '#!/exec-handoff/no-such-interpreter\n');
  fs.chmodSync(orphan, 0o755);
  const rows = [
    ['a hard limit lowered', notExecutable, '{ rlimits: { nofile: 64 } }', 126, `exec-handoff: EACCES: permission denied, execve '${notExecutable}'\n`],
    ['the bounding set shrunk', orphan, "{ capabilities: ['chown'] }", 127, /^exec-handoff: ENOENT: .*, execve '.*orphan'\n$/],
  ];
  for (const [trace, file, options, status, stderr] of rows) {
    const result = handoffChild(file, [file], options);
    assert.equal(result.stdout, '', `${trace}: no script code ran after the change`);
    if (typeof stderr === 'string') assert.equal(result.stderr, stderr, trace);
    else assert.match(result.stderr, stderr, trace);
    assert.equal(result.status, status, trace);
  }
});
