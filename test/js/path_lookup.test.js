'use strict';

// handoff()'s program lookup against the C library's execvp (through the
// main library, which calls it with the process environment) and CPython's
// os.execvpe, case by case in one directory of programs. handoff() must give
// what the C library gives; where CPython's own lookup differs, the table
// says so, which shows the three runs are not one run in disguise.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');

const handoffModule = path.join(paths.root, 'handoff.js');

// Each starter prints what the program printed ("ran ..."), or
// "error CODE" when the start failed.
const starters = {
  handoff: (file, args, env) => [
    process.execPath,
    [
      '-e',
      `require(${JSON.stringify(handoffModule)}).handoff(process.argv[1], JSON.parse(process.argv[2]), { env: JSON.parse(process.argv[3]) })
        .catch((error) => process.stdout.write('error ' + error.code));`,
      file,
      JSON.stringify(args),
      JSON.stringify(env),
    ],
    env,
  ],
  execvp: (file, args, env) => [
    process.execPath,
    [
      '-e',
      `const { execvp, doNotCloseOnExit } = require(${JSON.stringify(paths.packageEntry)});
      doNotCloseOnExit(1);
      try { execvp(process.argv[1], JSON.parse(process.argv[2])); }
      catch (error) { process.stdout.write('error ' + / code (\\w+):/.exec(error.message)[1]); }`,
      file,
      JSON.stringify(args),
    ],
    // The C library reads the process environment.
    env,
  ],
  python: (file, args, env) => [
    'python3',
    [
      '-c',
      `import errno, json, os, sys
try:
    os.execvpe(sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]))
except OSError as error:
    sys.stdout.write("error " + errno.errorcode[error.errno])`,
      file,
      JSON.stringify(args),
      JSON.stringify(env),
    ],
    process.env,
  ],
};

function start(starter, { file, args, env }, cwd) {
  const [command, commandArgs, processEnv] = starters[starter](file, args ?? [file], env);
  const result = spawnSync(command, commandArgs, { cwd, env: processEnv, encoding: 'utf8', timeout: 30_000 });
  if (result.error) throw result.error;
  assert.equal(result.stderr, '', `${starter}: stderr`);
  return result.stdout.trim();
}

function programs(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-lookup-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const write = (name, text, mode) => {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text, { mode });
  };
  fs.mkdirSync(path.join(dir, 'empty'));
  write('bin/prog', '#!/bin/sh\necho "ran $0"\n', 0o755);
  write('noexec/prog', '#!/bin/sh\necho "ran $0"\n', 0o644);
  write('plain-file', 'not a directory\n', 0o644);
  fs.mkdirSync(path.join(dir, 'dir/prog'), { recursive: true });
  // No #! line: the kernel refuses it (ENOEXEC).
  write('script/prog', 'echo "ran $0 as a script"\n', 0o755);
  write('here', '#!/bin/sh\necho "ran $0"\n', 0o755);
  fs.symlinkSync('loop', path.join(dir, 'loop'));
  return dir;
}

test('the lookup follows the C library case by case', (t) => {
  const dir = programs(t);
  const same = (outcome) => ({ execvp: outcome, python: outcome });
  const rows = [
    { trace: 'found in a later entry', file: 'prog', env: { PATH: 'empty:bin' }, ...same('ran bin/prog') },
    { trace: 'an absolute entry', file: 'prog', env: { PATH: `${dir}/bin` }, ...same(`ran ${dir}/bin/prog`) },
    { trace: 'EACCES passed over when found later', file: 'prog', env: { PATH: 'noexec:bin' }, ...same('ran bin/prog') },
    { trace: 'EACCES reported when found nowhere else', file: 'prog', env: { PATH: 'empty:noexec:empty' }, ...same('error EACCES') },
    { trace: 'found nowhere', file: 'prog', env: { PATH: 'empty:/nonexistent' }, ...same('error ENOENT') },
    { trace: 'ENOTDIR passed over', file: 'prog', env: { PATH: 'plain-file:bin' }, ...same('ran bin/prog') },
    { trace: 'a directory of that name passed over', file: 'prog', env: { PATH: 'dir:bin' }, ...same('ran bin/prog') },
    { trace: 'an empty entry is the working directory', file: 'here', env: { PATH: 'empty::' }, ...same('ran here') },
    { trace: 'an empty PATH is the working directory', file: 'here', env: { PATH: '' }, ...same('ran here') },
    {
      trace: 'no PATH: the default path',
      file: 'sh',
      args: ['sh', '-c', 'echo "ran by default"'],
      env: {},
      ...same('ran by default'),
    },
    { trace: 'a name with a slash is not searched', file: 'bin/prog', env: { PATH: 'empty' }, ...same('ran bin/prog') },
    { trace: 'a name too long for a directory entry', file: 'p'.repeat(300), env: { PATH: 'bin' }, ...same('error ENAMETOOLONG') },
    // Where CPython's own lookup differs from the C library's.
    { trace: 'no #! line: run with /bin/sh', file: 'prog', env: { PATH: 'empty:script' }, execvp: 'ran script/prog as a script', python: 'error ENOEXEC' },
    { trace: 'an empty name', file: '', args: ['x'], env: { PATH: 'bin' }, execvp: 'error ENOENT', python: 'error EACCES' },
    { trace: 'ELOOP ends the search', file: 'prog', env: { PATH: 'loop:bin' }, execvp: 'error ELOOP', python: 'ran bin/prog' },
  ];
  for (const row of rows) {
    const outcomes = Object.fromEntries(Object.keys(starters).map((starter) => [starter, start(starter, row, dir)]));
    assert.deepEqual(outcomes, { handoff: row.execvp, execvp: row.execvp, python: row.python }, row.trace);
  }
});
