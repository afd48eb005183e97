'use strict';

// user, stdio, noNewPrivileges, umask, rlimits and capabilities under each
// strategy, forced on Linux with EXEC_HANDOFF_STRATEGY: each option is
// honoured as the native call honours it, or the call is rejected before
// anything changes (the ids, groups, no_new_privs bit, umask, capabilities,
// limits, directory and descriptors afterwards as before). One
// table, one expectation per strategy, as the options-by-strategy table of
// the documentation has it.
//
// Changing users needs root, as CI runs the suite: elsewhere the rows that
// do skip and say why; the user string is numeric (uid:gid, with HOME in env),
// the one form every strategy that honours `user` can take.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { runtimeFor } = require('./support/strategy_runtimes.js');

const launcher = path.join(__dirname, 'fixtures', 'strategies', 'entrypoint_launcher.js');
const STRATEGIES = ['native', 'execve', 'spawn'];
const notRoot = process.getuid?.() === 0 ? undefined : 'changing users needs root (CI runs these as root)';
if (notRoot !== undefined) console.log(`# entrypoint options by strategy: the rows that change users skip, ${notRoot}`);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-entrypoint-'));
fs.chmodSync(work, 0o755);
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
const PATH = '/usr/bin:/bin';
const USER = '4242:4343';
const HOME = '/data';

// Along `searched`: a program only root may run, one in a directory the user
// may not search, then the one the user may run.
const searched = ['root-only', 'closed', 'open'].map((name) => path.join(work, name));
for (const dir of searched) fs.mkdirSync(dir, { mode: 0o755 });
fs.chmodSync(searched[1], 0o700);
const script = (file, mode, text) => {
  fs.writeFileSync(file, text);
  fs.chmodSync(file, mode);
  return file;
};
script(path.join(searched[0], 'prog'), 0o700, '#!/bin/sh\necho root-only\n');
script(path.join(searched[1], 'prog'), 0o755, '#!/bin/sh\necho closed\n');
script(path.join(searched[2], 'prog'), 0o755, '#!/bin/sh\necho "open as $(id -u)"\n');
const rootOnly = path.join(searched[0], 'prog');
// An ELF header for a machine no kernel here runs (VAX), with a zero byte
// before any newline: no script for /bin/sh either.
const foreign = path.join(work, 'foreign');
const header = Buffer.alloc(64);
header.write('\u007fELF', 0, 'latin1');
header.set([2, 1, 1], 4);
header.writeUInt16LE(2, 16);
header.writeUInt16LE(75, 18);
header.writeUInt32LE(1, 20);
fs.writeFileSync(foreign, header, { mode: 0o755 });

// What the program prints of who it is, as setpriv starts it.
const WHO = ['sh', ['sh', '-c', 'id; grep ^Groups: /proc/self/status; printf "%s\\n" "$HOME"']];
function setprivWho() {
  const result = spawnSync('setpriv', ['--reuid', '4242', '--regid', '4343', '--groups', '4343', 'env', '-i', `PATH=${PATH}`, `HOME=${HOME}`, ...WHO[1]], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

const refused = (option, reason) => ({ refused: { code: 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM', message: new RegExp(`^options\\.${option} is not available when handoff\\(\\) starts the program with \\w+: .*${reason}`) } });
const rejects = (code, syscall) => ({ refused: { code, syscall } });
const withUser = (extra = {}) => ({ user: USER, env: { PATH, HOME }, ...extra });

// Each row: the case, and per strategy what the launcher's parent sees:
// { stdout, stderr, status } of the program (a function of the row's own
// files where it needs them), or the rejection { refused: { fields } }.
const ROWS = [
  {
    name: 'uid:gid with HOME: the ids, the group as the whole list, and HOME, as setpriv gives them',
    root: true,
    plan: [...WHO, withUser()],
    native: () => ({ stdout: setprivWho() }),
    execve: () => ({ stdout: setprivWho() }),
    spawn: refused('user', "without the user's groups"),
  },
  {
    name: 'the program is the first along PATH the user may execute, past directories it may not search',
    root: true,
    plan: ['prog', ['prog'], withUser({ env: { PATH: `${searched.join(':')}:${PATH}`, HOME } })],
    native: { stdout: 'open as 4242\n' },
    execve: { stdout: 'open as 4242\n' },
    spawn: refused('user', "without the user's groups"),
  },
  {
    name: 'a program the user may not execute is EACCES',
    root: true,
    plan: [rootOnly, ['prog'], withUser()],
    native: rejects('EACCES', 'execve'),
    execve: rejects('EACCES', 'execve'),
    spawn: refused('user', "without the user's groups"),
  },
  {
    name: 'a process that is not root is EPERM, before the program is looked at',
    root: true,
    prefix: ['setpriv', '--reuid', '4242', '--regid', '4242', '--clear-groups'],
    plan: [rootOnly, ['prog'], withUser()],
    native: rejects('EPERM', 'setgroups'),
    execve: rejects('EPERM', 'setgroups'),
    spawn: refused('user', "without the user's groups"),
  },
  {
    name: 'root without CAP_SETUID is EPERM from setuid, the groups and gid put back',
    root: true,
    prefix: ['setpriv', '--bounding-set', '-setuid'],
    plan: [...WHO, withUser()],
    native: rejects('EPERM', 'setuid'),
    execve: rejects('EPERM', 'setuid'),
    spawn: refused('user', "without the user's groups"),
  },
  {
    name: 'an exec that fails once the ids changed ends the process with 126, the error on stderr',
    root: true,
    plan: [foreign, ['foreign'], withUser()],
    native: { stdout: '', stderr: `exec-handoff: ENOEXEC: exec format error, execve '${foreign}'\n`, status: 126 },
    execve: (major) =>
      major >= 26
        ? { stdout: '', stderr: `exec-handoff: ENOEXEC: exec format error, execve '${foreign}'\n`, status: 126 }
        : { abort: /process\.execve failed with error code ENOEXEC/ },
    spawn: refused('user', "without the user's groups"),
  },
  {
    name: 'a user string with a name needs the user database',
    plan: [...WHO, { user: 'root:root', env: { PATH, HOME } }],
    native: { stdout: /^uid=0\(root\) gid=0\(root\) groups=0\(root\)\nGroups:\t0 ?\n\/data\n$/ },
    execve: refused('user', 'cannot read the user database'),
    spawn: refused('user', "without the user's groups"),
  },
  {
    name: 'uid:gid without HOME in env needs the user database',
    plan: [...WHO, { user: '0:0' }],
    native: { stdout: /^uid=0\(root\) gid=0\(root\) groups=0\(root\)\nGroups:\t0 ?\n\/root\n$/ },
    execve: refused('user', "cannot read the user's home directory"),
    spawn: refused('user', "without the user's groups"),
  },
  {
    name: 'stdio: /dev/null for 0, and 1 and 2 swapped',
    input: 'never read\n',
    plan: ['sh', ['sh', '-c', 'cat; echo out; echo err >&2'], { stdio: ['ignore', 2, 1] }],
    native: { stdout: 'err\n', stderr: 'out\n' },
    execve: refused('stdio', 'Node cannot move descriptors'),
    spawn: { stdout: 'err\n', stderr: 'out\n' },
  },
  {
    name: 'stdio beside keepFds: 1 onto a file that is also kept at its own number',
    plan: ['sh', ['sh', '-c', 'echo to-one; echo to-kept >> /dev/fd/@fd'], { stdio: ['inherit', { open: path.join(work, 'both') }, 'inherit'], keepFds: [{ open: path.join(work, 'both') }] }],
    file: path.join(work, 'both'),
    native: { stdout: '', contents: 'to-one\nto-kept\n' },
    execve: { refused: { code: 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM', message: /options\.keepFds cannot be honoured under the execve strategy/ } },
    spawn: { stdout: '', contents: 'to-one\nto-kept\n' },
  },
  {
    name: 'stdio: a descriptor that is not open is EBADF',
    plan: ['sh', ['sh', '-c', 'echo started'], { stdio: ['inherit', 999, 'inherit'] }],
    native: rejects('EBADF', 'fcntl'),
    execve: refused('stdio', 'Node cannot move descriptors'),
    spawn: rejects('EBADF', 'fcntl'),
  },
  {
    name: 'noNewPrivileges sets no_new_privs for the program',
    plan: ['sh', ['sh', '-c', 'grep ^NoNewPrivs: /proc/self/status'], { noNewPrivileges: true }],
    native: { stdout: 'NoNewPrivs:\t1\n' },
    execve: refused('noNewPrivileges', 'cannot set no_new_privs'),
    spawn: refused('noNewPrivileges', 'cannot set no_new_privs'),
  },
  {
    name: 'umask: the program starts with it',
    plan: ['sh', ['sh', '-c', 'umask'], { umask: 0o27 }],
    native: { stdout: '0027\n' },
    execve: { stdout: '0027\n' },
    spawn: { stdout: '0027\n' },
  },
  {
    name: 'umask: a program that is not there is ENOENT, the umask as it was',
    plan: ['exec-handoff-no-such-program', ['x'], { umask: 0o77, env: { PATH } }],
    native: rejects('ENOENT', 'execve'),
    execve: rejects('ENOENT', 'execve'),
    spawn: rejects('ENOENT', 'execve'),
  },
  {
    name: 'stdio past 2: a descriptor placed at 3',
    plan: ['sh', ['sh', '-c', 'echo to-three >&3'], { stdio: ['inherit', 'inherit', 'inherit', { open: path.join(work, 'three') }] }],
    file: path.join(work, 'three'),
    native: { stdout: '', contents: 'to-three\n' },
    execve: refused('stdio', 'Node cannot move descriptors onto chosen numbers'),
    spawn: { stdout: '', contents: 'to-three\n' },
  },
  {
    name: 'rlimits: the program starts with the limit',
    plan: ['sh', ['sh', '-c', 'ulimit -n'], { rlimits: { nofile: 256 } }],
    native: { stdout: '256\n' },
    execve: refused('rlimits', 'Node cannot set resource limits'),
    spawn: refused('rlimits', 'spawn cannot set resource limits'),
  },
  {
    name: 'capabilities: root confined to the list',
    root: true,
    plan: ['sh', ['sh', '-c', 'grep ^CapBnd: /proc/self/status'], { capabilities: ['chown'] }],
    native: { stdout: 'CapBnd:\t0000000000000001\n' },
    execve: refused('capabilities', 'Node cannot set capabilities'),
    spawn: refused('capabilities', 'spawn cannot set capabilities'),
  },
];

function majorOf(runtime) {
  return Number(/^v(\d+)/.exec(spawnSync(runtime, ['--version'], { encoding: 'utf8' }).stdout)[1]);
}

for (const strategy of STRATEGIES) {
  const { runtime, skip } = runtimeFor(strategy);
  test(`under the ${strategy} strategy each entrypoint option is honoured or refused before anything changes`, { skip }, () => {
    const major = majorOf(runtime);
    for (const row of ROWS) {
      const trace = `${strategy}: ${row.name}`;
      if (row.root && notRoot !== undefined) {
        console.log(`# ${trace}: skipped, ${notRoot}`);
        continue;
      }
      if (row.file !== undefined) fs.rmSync(row.file, { force: true });
      const expected = typeof row[strategy] === 'function' ? row[strategy](major) : row[strategy];
      const [prefixed, ...rest] = [...(row.prefix ?? []), runtime, launcher, JSON.stringify(row.plan)];
      const result = spawnSync(prefixed, rest, {
        cwd: paths.root,
        env: { ...process.env, EXEC_HANDOFF_STRATEGY: strategy },
        input: row.input ?? '',
        encoding: 'utf8',
        timeout: 60_000,
      });
      if (result.error) throw result.error;
      if (expected.refused) {
        const { rejected, unchanged, changed } = JSON.parse(result.stdout);
        for (const [key, value] of Object.entries(expected.refused)) {
          if (value instanceof RegExp) assert.match(rejected[key], value, `${trace}: ${key}`);
          else assert.equal(rejected[key], value, `${trace}: ${key} (${rejected.message})`);
        }
        assert.equal(unchanged, true, `${trace}: the process afterwards: ${JSON.stringify(changed)}`);
        assert.equal(result.status, 0, `${trace}: ${result.stderr}`);
        continue;
      }
      if (expected.abort) {
        assert.equal(result.signal, 'SIGABRT', `${trace} under Node ${major}`);
        assert.match(result.stderr, expected.abort, trace);
        continue;
      }
      if (expected.stdout instanceof RegExp) assert.match(result.stdout, expected.stdout, trace);
      else assert.equal(result.stdout, expected.stdout, `${trace}: stdout (stderr: ${result.stderr})`);
      assert.equal(result.stderr, expected.stderr ?? '', `${trace}: stderr`);
      assert.equal(result.status, expected.status ?? 0, `${trace}: status`);
      if (expected.contents !== undefined) assert.equal(fs.readFileSync(row.file, 'utf8'), expected.contents, `${trace}: the file`);
    }
  });
}

// Other OSes simulated (pretend_platform.js sets process.platform before the
// package loads): Windows refuses all four of umask, rlimits, stdio past 2
// and capabilities; macOS with process.execve refuses all but umask. Each
// refusal comes before the program is looked for (the program here does not
// exist, which would be ENOENT).
test('simulated Windows and macOS refuse what they cannot honour, naming the option', () => {
  const pretend = path.join(__dirname, 'fixtures', 'strategies', 'pretend_platform.js');
  const options = {
    umask: '{ umask: 0o22 }',
    rlimits: '{ rlimits: { nofile: 64 } }',
    stdio: "{ stdio: ['inherit', 'inherit', 'inherit', 1] }",
    capabilities: "{ capabilities: ['chown'] }",
  };
  const rows = [
    ['win32', 'none', ['umask', 'rlimits', 'stdio', 'capabilities'], 'spawn'],
    ['darwin', 'stand-in', ['rlimits', 'stdio', 'capabilities'], 'execve'],
  ];
  for (const [platform, execve, refusedOptions, strategy] of rows) {
    for (const option of refusedOptions) {
      const script = `require('exec-handoff/handoff').handoff('exec-handoff-no-such-program', ['x'], ${options[option]})
        .catch((error) => console.log(JSON.stringify({ code: error.code, message: error.message })));`;
      const result = spawnSync(process.execPath, ['-r', pretend, '-e', script], {
        cwd: paths.root,
        env: { ...process.env, EXEC_HANDOFF_TEST_PLATFORM: platform, EXEC_HANDOFF_TEST_EXECVE: execve },
        encoding: 'utf8',
        timeout: 30_000,
      });
      const trace = `${platform}: ${option}`;
      assert.equal(result.stderr, '', trace);
      const { code, message } = JSON.parse(result.stdout);
      assert.equal(code, 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM', `${trace}: ${message}`);
      assert.match(message, new RegExp(`^options\\.${option} is not available when handoff\\(\\) starts the program with ${strategy}: `), trace);
    }
  }
});
