'use strict';

// handoff() with `user`, as root drops to a user in a container entrypoint:
// the ids and groups the program runs with against util-linux setpriv's for
// the same user string, HOME, each refusal with the process left exactly as
// it was, the drop from a worker, and the statuses 126 and 127 of an exec
// that fails once the ids have changed.
//
// Each case runs in a mount namespace of its own in which /etc/passwd and
// /etc/group are the fixture's (support/user_database.js), so that the
// users, their groups and homes are known whatever machine runs the suite.
// That needs root, as changing users does: elsewhere the tests skip and say
// why.
// Where root cannot make such a namespace (a container without
// CAP_SYS_ADMIN), one test still compares the drop to nobody and daemon of
// the machine's own database with setpriv's.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const util = require('node:util');
const paths = require('./support/paths.js');
const { withDatabase, notRoot, whyNot } = require('./support/user_database.js');

const HANDOFF = path.join(paths.root, 'handoff.js');

const skip = whyNot();
if (skip !== undefined) console.log(`# handoff() as another user: skipped, ${skip}`);

// The child: hands over with the options given as JSON in argv[1] (after
// -e, argv[1] is the first argument); a rejection prints the error and
// whether the process is as it was before the call.
const CHILD = `
const fs = require('node:fs');
const { handoff } = require(${JSON.stringify(HANDOFF)});
const state = () => JSON.stringify({
  ids: [process.getuid(), process.geteuid(), process.getgid(), process.getegid()],
  groups: process.getgroups(),
  noNewPrivs: /^NoNewPrivs:\\s*(\\d)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1],
  cwd: process.cwd(),
  fds: fs.readdirSync('/proc/self/fd').length,
});
const [file, args, options] = JSON.parse(process.argv[1]);
const before = state();
handoff(file, args, options).catch((error) => {
  const { code, syscall, message } = error;
  console.log(JSON.stringify({ rejected: { code, syscall, message }, unchanged: state() === before }));
});
`;

function handoffChild({ file, args, options = {} }, { prefix = [], env, database = withDatabase } = {}) {
  return database([...prefix, process.execPath, '-e', CHILD, JSON.stringify([file, args, options])], { env });
}

// What `id` prints as setpriv starts it: the reference for each form.
function setprivId(flags, database = withDatabase) {
  const result = database(['setpriv', ...flags, 'id']);
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

// The machine's own database, for where no mount namespace can be made.
function withMachineDatabase([file, ...args], { env = process.env } = {}) {
  const result = spawnSync(file, args, { encoding: 'utf8', env, timeout: 60_000 });
  if (result.error) throw result.error;
  return result;
}

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-user-'));
  fs.chmodSync(dir, 0o755);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A program at `file` with this mode, owner and group.
function program(file, mode, uid = 0, gid = 0, text = '#!/bin/sh\necho "ran as $(id -un)"\n') {
  fs.writeFileSync(file, text);
  fs.chownSync(file, uid, gid);
  fs.chmodSync(file, mode);
  return file;
}

const ID_ROWS = [
  ['name: primary and supplementary groups', 'app', ['--reuid', 'app', '--regid', 'app', '--init-groups']],
  ['name of a user in no other group', 'solo', ['--reuid', 'solo', '--regid', 'solo', '--init-groups']],
  ['name:group: that group alone', 'app:ops', ['--reuid', 'app', '--regid', 'ops', '--groups', 'ops']],
  ['uid of a known user', '2001', ['--reuid', '2001', '--regid', '2001', '--init-groups']],
  ['uid as a number', 2001, ['--reuid', '2001', '--regid', '2001', '--init-groups']],
  ['uid:gid', '2001:2200', ['--reuid', '2001', '--regid', '2200', '--groups', '2200']],
  ['name:gid', 'app:2100', ['--reuid', 'app', '--regid', '2100', '--groups', '2100']],
  ['uid:group', '2002:staff', ['--reuid', '2002', '--regid', 'staff', '--groups', 'staff']],
  ['a uid the database lacks keeps the gid, as su-exec does', 4242, ['--reuid', '4242', '--regid', '0', '--groups', '0']],
  ['uid:gid neither of which the database holds', '4242:4343', ['--reuid', '4242', '--regid', '4343', '--groups', '4343']],
  ['root itself', 'root', ['--reuid', '0', '--regid', '0', '--init-groups']],
];

test('the program runs with the ids and groups setpriv gives, for each form of user string', { skip }, () => {
  for (const [trace, user, flags] of ID_ROWS) {
    const result = handoffChild({ file: 'id', args: ['id'], options: { user } });
    assert.deepEqual([result.status, result.stderr], [0, ''], trace);
    assert.equal(result.stdout, setprivId(flags), trace);
  }
});

// nobody and daemon are in the base database of Debian and Alpine alike.
test("the same on the machine's own database, for its nobody and daemon", { skip: notRoot() }, () => {
  const id = (flag, user) => String(Number(withMachineDatabase(['id', flag, user]).stdout));
  const rows = [
    ['a name', 'nobody', ['--reuid', 'nobody', '--regid', id('-g', 'nobody'), '--init-groups']],
    ['a uid as a number', Number(id('-u', 'daemon')), ['--reuid', 'daemon', '--regid', id('-g', 'daemon'), '--init-groups']],
    ['uid:gid', `${id('-u', 'nobody')}:${id('-g', 'daemon')}`, ['--reuid', id('-u', 'nobody'), '--regid', id('-g', 'daemon'), '--groups', id('-g', 'daemon')]],
  ];
  for (const [trace, user, flags] of rows) {
    const result = handoffChild({ file: 'id', args: ['id'], options: { user } }, { database: withMachineDatabase });
    assert.deepEqual([result.status, result.stderr], [0, ''], trace);
    assert.equal(result.stdout, setprivId(flags, withMachineDatabase), trace);
  }
});

test('HOME is the user\'s home, "/" for a uid the database lacks, or the one a given env names', { skip }, () => {
  const printHome = { file: 'sh', args: ['sh', '-c', 'printf %s "$HOME"'] };
  const rows = [
    ['a name', { user: 'app' }, '/home/app'],
    ['a uid:gid of a known user', { user: '2002:2002' }, '/srv/solo'],
    ['a uid the database lacks', { user: 4242 }, '/'],
    ['env without HOME', { user: 'app', env: { PATH: process.env.PATH } }, '/home/app'],
    ['env naming HOME', { user: 'app', env: { PATH: process.env.PATH, HOME: '/data' } }, '/data'],
    ['no user: HOME untouched', {}, '/root-of-the-test'],
  ];
  for (const [trace, options, expected] of rows) {
    const result = handoffChild({ ...printHome, options }, { env: { ...process.env, HOME: '/root-of-the-test' } });
    assert.deepEqual([result.status, result.stderr, result.stdout], [0, '', expected], trace);
  }
});

test('each refusal comes before anything changes, and the process goes on as it was', { skip }, (t) => {
  const dir = scratch(t);
  const closed = path.join(dir, 'closed');
  fs.mkdirSync(closed, { mode: 0o700 });
  const rows = [
    ['an unknown user', 'app-not-here', {}, { code: 'ERR_UNKNOWN_CREDENTIAL', message: 'User identifier does not exist: app-not-here' }],
    ['an unknown group', 'app:ops-not-here', {}, { code: 'ERR_UNKNOWN_CREDENTIAL', message: 'Group identifier does not exist: ops-not-here' }],
    ['without CAP_SETGID', 'app', { prefix: ['setpriv', '--bounding-set', '-setgid'] }, { code: 'EPERM', syscall: 'setgroups' }],
    ['without CAP_SETUID', 'app', { prefix: ['setpriv', '--bounding-set', '-setuid'] }, { code: 'EPERM', syscall: 'setuid' }],
    ['not root', 'solo', { prefix: ['setpriv', '--reuid', 'app', '--regid', 'app', '--init-groups'] }, { code: 'EPERM', syscall: 'setgroups' }],
    ['a program only root may run', 'app', { file: program(path.join(dir, 'root-only'), 0o700) }, { code: 'EACCES', syscall: 'execve' }],
    ['the owner without x, though others have it', 'app', { file: program(path.join(dir, 'not-owner'), 0o071, 2001, 0) }, { code: 'EACCES', syscall: 'execve' }],
    ['a group program, the user given another group', 'app:app', { file: program(path.join(dir, 'ops-only'), 0o750, 0, 2200) }, { code: 'EACCES', syscall: 'execve' }],
    ['a directory on the way the user may not search', 'app', { file: program(path.join(closed, 'inside'), 0o755) }, { code: 'EACCES', syscall: 'execve' }],
    // Along a PATH the user may search; a directory it may not search is
    // remembered as EACCES, as execvp remembers it.
    ['no such program', 'app', { file: 'exec-handoff-no-such-program', env: { PATH: '/usr/bin:/bin' } }, { code: 'ENOENT', syscall: 'execve' }],
    ['no such program, past a directory the user may not search', 'app', { file: 'exec-handoff-no-such-program', env: { PATH: `${closed}:/usr/bin` } }, { code: 'EACCES', syscall: 'execve' }],
  ];
  for (const [trace, user, { prefix = [], file = 'id', env }, expected] of rows) {
    const result = handoffChild({ file, args: [file], options: { user, env } }, { prefix });
    assert.deepEqual([result.status, result.stderr], [0, ''], trace);
    const { rejected, unchanged } = JSON.parse(result.stdout);
    for (const [key, value] of Object.entries(expected)) assert.equal(rejected[key], value, `${trace}: ${key}`);
    assert.equal(unchanged, true, `${trace}: the process afterwards`);
  }
});

test('the program is the first along PATH the user may execute; group and others bits count', { skip }, (t) => {
  const dir = scratch(t);
  for (const name of ['denied', 'allowed', 'group']) fs.mkdirSync(path.join(dir, name), { mode: 0o755 });
  program(path.join(dir, 'denied', 'prog'), 0o700);
  program(path.join(dir, 'allowed', 'prog'), 0o755, 0, 0, '#!/bin/sh\necho "allowed ran as $(id -un)"\n');
  program(path.join(dir, 'group', 'grouped'), 0o750, 0, 2100);
  const env = { PATH: `${dir}/denied:${dir}/allowed:${dir}/group:/usr/bin:/bin` };
  const rows = [
    ['past a candidate only root may run', { file: 'prog', user: 'app' }, 'allowed ran as app\n'],
    ['through a supplementary group', { file: 'grouped', user: 'app' }, 'ran as app\n'],
    ['a relative name found from cwd', { file: './grouped', user: 'app', cwd: path.join(dir, 'group') }, 'ran as app\n'],
  ];
  for (const [trace, { file, user, cwd }, expected] of rows) {
    const result = handoffChild({ file, args: [file], options: { user, env, cwd } });
    assert.deepEqual([result.status, result.stderr, result.stdout], [0, '', expected], trace);
  }
});

test('a worker drops to the user as the main thread does, served by it or alone, and is refused alike', { skip }, () => {
  const expected = setprivId(['--reuid', 'app', '--regid', 'app', '--init-groups']);
  const worker = (mainLoads, user) => `
    ${mainLoads ? `require(${JSON.stringify(HANDOFF)});` : ''}
    const { Worker } = require('node:worker_threads');
    const before = process.getuid();
    new Worker(\`require(${JSON.stringify(HANDOFF)}).handoff('id', ['id'], { user: ${JSON.stringify(user)} })
      .catch((e) => { console.log(e.code, e.message); process.exit(3); });\`, { eval: true })
      .on('exit', (code) => { console.log('worker', code, 'uid', before, process.getuid()); process.exit(); });
    setInterval(() => {}, 1000);`;
  for (const [trace, mainLoads] of [['main thread serves', true], ['main thread never loaded the module', false]]) {
    const dropped = withDatabase([process.execPath, '-e', worker(mainLoads, 'app')]);
    assert.deepEqual([dropped.status, dropped.stderr, dropped.stdout], [0, '', expected], trace);
    const refused = withDatabase([process.execPath, '-e', worker(mainLoads, 'app-not-here')]);
    assert.deepEqual(
      [refused.status, refused.stderr, refused.stdout],
      [0, '', 'ERR_UNKNOWN_CREDENTIAL User identifier does not exist: app-not-here\nworker 3 uid 0 0\n'],
      `${trace}: refused`,
    );
  }
});

// An ELF header for a machine no kernel here runs (VAX): execve gives
// ENOEXEC, and the file is no script for /bin/sh to read.
function foreignElf(file) {
  const header = Buffer.alloc(64);
  header.write('\u007fELF', 0, 'latin1');
  header[4] = 2; // 64-bit
  header[5] = 1; // little-endian
  header[6] = 1; // version
  header.writeUInt16LE(2, 16); // an executable
  header.writeUInt16LE(75, 18); // EM_VAX
  header.writeUInt32LE(1, 20);
  fs.writeFileSync(file, header);
  fs.chmodSync(file, 0o755);
  return file;
}

test('an exec that fails once the ids changed ends the process: 126, 127 for ENOENT, the error on stderr', { skip }, (t) => {
  const dir = scratch(t);
  const words = (code) => util.getSystemErrorMap().get(-os.constants.errno[code])?.[1];
  const rows = [
    ['a program for another machine', foreignElf(path.join(dir, 'foreign')), 126, 'ENOEXEC', 'exec format error'],
    ['a script whose interpreter is missing', program(path.join(dir, 'orphan'), 0o755, 0, 0, '#!/exec-handoff/no-such-interpreter\n'), 127, 'ENOENT', words('ENOENT')],
  ];
  for (const [trace, file, status, code, description] of rows) {
    const result = handoffChild({ file, args: [file], options: { user: 'app' } });
    assert.equal(result.stdout, '', `${trace}: no script code ran after the change`);
    assert.equal(result.stderr, `exec-handoff: ${code}: ${description}, execve '${file}'\n`, trace);
    assert.equal(result.status, status, trace);
  }
});

// A user namespace in which uid 0 alone is mapped, and gids 0 and 1, the
// maps written from outside, as root, so that setgroups stays allowed in
// it. Runs `script` there with node and gives its output.
async function inRootOnlyNamespace(script) {
  const { spawn } = require('node:child_process');
  const child = spawn('unshare', ['--user', 'sh', '-c', 'read go && exec "$0" -e "$1"', process.execPath, script], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const closed = new Promise((resolve) => child.on('close', resolve));
  const own = fs.readlinkSync('/proc/self/ns/user');
  const until = Date.now() + 10_000;
  while (Date.now() < until) {
    let theirs;
    try {
      theirs = fs.readlinkSync(`/proc/${child.pid}/ns/user`);
    } catch {
      break;
    }
    if (theirs !== own) {
      fs.writeFileSync(`/proc/${child.pid}/uid_map`, '0 0 1\n');
      fs.writeFileSync(`/proc/${child.pid}/gid_map`, '0 0 2\n');
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  child.stdin.end('go\n');
  const status = await closed;
  return { status, stdout, stderr };
}

test('an id the user namespace does not map fails the change itself: what changed is put back', { skip }, async (t) => {
  const probe = spawnSync('unshare', ['--user', 'true'], { encoding: 'utf8' });
  if (probe.status !== 0) {
    t.skip(`no user namespace can be made here: ${probe.stderr.trim() || probe.error}`);
    return;
  }
  const script = `
    const { handoff } = require(${JSON.stringify(HANDOFF)});
    const state = () => JSON.stringify([process.getuid(), process.geteuid(), process.getgid(), process.getegid(), process.getgroups()]);
    // Unlike what the drop sets, so that only putting back makes it equal.
    process.setgroups([1]);
    process.setgid(1);
    const before = state();
    (async () => {
      for (const user of ['65534:0', '0:65534']) {
        const error = await handoff('id', ['id'], { user }).catch((e) => e);
        console.log(JSON.stringify({ user, code: error.code, syscall: error.syscall, unchanged: state() === before, before }));
      }
    })();`;
  const result = await inRootOnlyNamespace(script);
  assert.deepEqual([result.status, result.stderr], [0, ''], result.stdout);
  const before = JSON.stringify([0, 0, 1, 1, [1]]);
  assert.deepEqual(result.stdout.trim().split('\n').map((line) => JSON.parse(line)), [
    // setgroups and setgid done, setuid refused: both put back.
    { user: '65534:0', code: 'EINVAL', syscall: 'setuid', unchanged: true, before },
    { user: '0:65534', code: 'EINVAL', syscall: 'setgroups', unchanged: true, before },
  ]);
});

test('a change of ids that fails past a lowered hard limit ends the process, naming the call', { skip }, async (t) => {
  const probe = spawnSync('unshare', ['--user', 'true'], { encoding: 'utf8' });
  if (probe.status !== 0) {
    t.skip(`no user namespace can be made here: ${probe.stderr.trim() || probe.error}`);
    return;
  }
  // The hard limit is lowered first and cannot be raised again; setuid to
  // a uid the namespace does not map fails after it.
  const script = `
    require(${JSON.stringify(HANDOFF)}).handoff('id', ['id'], { user: '65534:0', rlimits: { nofile: 64 } })
      .catch((error) => console.log('rejected', error.code));`;
  const result = await inRootOnlyNamespace(script);
  assert.deepEqual(
    [result.status, result.stdout, result.stderr],
    [126, '', "exec-handoff: EINVAL: invalid argument, setuid, starting 'id'\n"],
  );
});
