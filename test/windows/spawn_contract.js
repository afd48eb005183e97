'use strict';

// The spawn strategy's contract on Windows, run by Node for Windows (under
// Wine: test/windows/run.js copies this file, its fixtures, the launcher of
// the strategies' table and the hostile arguments into a project where npm
// installed the packed tarball). Each case starts the launcher as a Windows
// parent would, through CreateProcess with pipes, and checks what that
// parent sees: the exit code at its full 32 bits, the output, and for a
// refused start, the error and a launcher still running in its directory.
//
// Where Wine's cmd.exe is not Windows' (%NAME% in a /c line, a failed goto
// before ||), no case leans on it: arguments for a batch file are free of
// %, and the quoting for cmd.exe is checked against its documented rules
// in the pure test (test/js/windows_command.test.js). Ctrl+C is not sent:
// Node's process.kill() on Windows terminates a process, and a headless
// Wine with files for streams has no console to deliver one through.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const HOSTILE = require('./hostile_arguments.js');

const app = __dirname;
const launcher = path.join(app, 'launcher.js');
const printArgs = path.join(app, 'print_args.js');
const node = process.execPath;
const FLOOD = 4 * 1024 * 1024;

// A tree of programs: spaces, parentheses and characters beyond ASCII in
// the directory names, as a Windows user's tools have them.
const tree = path.join(app, 'tree');
const dirs = {
  bin: path.join(tree, 'bin'),
  programFiles: path.join(tree, 'Program Files (x86)', 'my tools'),
  legacy: path.join(tree, 'legacy'),
  wide: path.join(tree, 'grüße 中'),
  start: path.join(tree, 'start here'),
  shell: path.join(tree, 'shell (x86)'),
};
for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true });

// node.exe under other names (a .com is an executable of any format to
// CreateProcess); a hard link where the file system allows one.
function nodeAs(file) {
  try {
    fs.linkSync(node, file);
  } catch {
    fs.copyFileSync(node, file);
  }
}
nodeAs(path.join(dirs.bin, 'tool.exe'));
nodeAs(path.join(dirs.bin, 'tool.com'));
nodeAs(path.join(dirs.bin, 'my.tool.exe'));
nodeAs(path.join(dirs.wide, 'wide.exe'));
fs.copyFileSync(path.join(process.env.SystemRoot ?? 'C:\\windows', 'system32', 'cmd.exe'), path.join(dirs.shell, 'cmd.exe'));

// A shim as npm writes one (cmd-shim): its own directory from %~dp0, node
// from PATH when there is none beside it, every argument passed on by %*.
// Its last line is the one cmd-shim wrote before it added
// `goto #_undefined_# 2>NUL || title %COMSPEC% &` (which names the window):
// Wine's cmd.exe ends the batch file at the failed goto, where Windows' runs
// what follows the ||.
const npmShim = (script) => [
  '@ECHO off',
  'GOTO start',
  ':find_dp0',
  'SET dp0=%~dp0',
  'EXIT /b',
  ':start',
  'SETLOCAL',
  'CALL :find_dp0',
  '',
  'IF EXIST "%dp0%\\node.exe" (',
  '  SET "_prog=%dp0%\\node.exe"',
  ') ELSE (',
  '  SET "_prog=node"',
  '  SET PATHEXT=%PATHEXT:;.JS;=;%',
  ')',
  '',
  `endLocal & "%_prog%"  "%dp0%\\${script}" %*`,
  '',
].join('\r\n');
fs.copyFileSync(printArgs, path.join(dirs.programFiles, 'print_args.js'));
fs.writeFileSync(path.join(dirs.programFiles, 'hello.cmd'), npmShim('print_args.js'));
fs.writeFileSync(path.join(dirs.legacy, 'legacy.bat'), `@node "${printArgs}" legacy.bat %*\r\n`);
// cmd.exe reads a batch file's text in the console's code page, not UTF-8:
// its name holds what ASCII lacks, its text does not.
fs.writeFileSync(path.join(dirs.wide, 'grüße.cmd'), `@node "${printArgs}" named-beyond-ascii %*\r\n`);
fs.writeFileSync(path.join(dirs.bin, 'print.cmd'), `@node "${printArgs}" print.cmd %*\r\n`);
fs.writeFileSync(path.join(dirs.bin, 'status.cmd'), '@exit /b 300\r\n');
// A file Windows' PATHEXT names and CreateProcess cannot start, in the
// directory the search looks in first.
fs.writeFileSync(path.join(dirs.start, 'print.js'), 'WScript.Echo("print.js ran")\r\n');
// A directory named like a program, first on PATH.
fs.mkdirSync(path.join(dirs.start, 'ghost.exe'));
fs.mkdirSync(path.join(dirs.bin, 'ghost.exe'));

// The launcher's environment: the Windows one, its PATH, PATHEXT and
// COMSPEC replaced under the names given.
const PATH = [dirs.bin, dirs.programFiles, dirs.legacy, dirs.wide, path.dirname(node),
  path.join(process.env.SystemRoot ?? 'C:\\windows', 'system32')].join(';');
const PATHEXT = '.COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC';
function environment(extra = {}, { withoutPathext = false } = {}) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!['PATH', 'PATHEXT', 'COMSPEC'].includes(key.toUpperCase())) env[key] = value;
  }
  return { ...env, Path: PATH, ...(withoutPathext ? {} : { PATHEXT }), ...extra };
}

function launch(plan, { input, env } = {}) {
  const result = spawnSync(node, [launcher, JSON.stringify(plan)], {
    cwd: app,
    env: env ?? environment(),
    input,
    encoding: 'utf8',
    maxBuffer: 4 * FLOOD,
    timeout: 120_000,
    windowsHide: true,
  });
  if (result.error) throw result.error;
  return result;
}

// The launcher's first line on stderr, and the rest.
function launcherLines(stderr, trace) {
  const [first, ...rest] = stderr.split('\n');
  assert.match(first, /^strategy spawn pid \d+$/, trace);
  return rest.join('\n');
}

const printed = (exe, args, cwd = app, mark = null) => `${JSON.stringify({ exe, args, cwd, mark })}\n`;
const viaNode = (...args) => ({ file: node, args: [node, ...args] });
const viaPrint = (...args) => viaNode(printArgs, ...args);
const batchSafe = HOSTILE.filter((argument) => !argument.includes('%'));

// Each case: the plan for the launcher, and what its parent must see:
// `status` and exact `stdout`, or `rejected` (the error's code, and its
// path), after which the launcher must still run, in its own directory.
const CASES = [
  ...[0, 3, 255, 300, 65543, 0xC0000005].map((code) => ({
    name: `exit code ${code} reaches the parent unchanged`,
    plan: viaNode('-e', `process.exit(${code})`),
    status: code,
    stdout: '',
  })),
  {
    name: 'a batch file\'s exit code comes back through cmd.exe',
    plan: { file: 'status', args: ['status'] },
    status: 300,
    stdout: '',
  },
  {
    name: 'every hostile argument reaches a program through the C runtime',
    plan: viaPrint(...HOSTILE),
    status: 0,
    stdout: printed('node.exe', HOSTILE),
  },
  {
    name: 'an npm shim in Program Files (x86) is found through Path and gets every argument free of %',
    plan: { file: 'hello', args: ['hello', ...batchSafe] },
    status: 0,
    stdout: printed('node.exe', batchSafe),
  },
  {
    name: 'a .bat is found through Path',
    plan: { file: 'legacy', args: ['legacy', 'one two', 'a&b'] },
    status: 0,
    stdout: printed('node.exe', ['legacy.bat', 'one two', 'a&b']),
  },
  {
    name: '.com comes before .exe, PATHEXT\'s order',
    plan: { file: 'tool', args: ['tool', printArgs, 'x'] },
    status: 0,
    stdout: printed('tool.com', ['x']),
  },
  {
    name: 'an extension given in another case',
    plan: { file: 'TOOL.EXE', args: ['TOOL.EXE', printArgs] },
    status: 0,
    stdout: printed('tool.exe', []),
  },
  {
    name: 'a name with a dot in it takes PATHEXT\'s extensions after it',
    plan: { file: 'my.tool', args: ['my.tool', printArgs] },
    status: 0,
    stdout: printed('my.tool.exe', []),
  },
  {
    name: 'a program in a directory beyond ASCII, given by its path',
    plan: { file: path.join(dirs.wide, 'wide.exe'), args: ['wide', printArgs, 'é'] },
    status: 0,
    stdout: printed('wide.exe', ['é']),
  },
  {
    name: 'a batch file named beyond ASCII, found through Path',
    plan: { file: 'grüße', args: ['grüße', 'é ü 中'] },
    status: 0,
    stdout: printed('node.exe', ['named-beyond-ascii', 'é ü 中']),
  },
  {
    name: 'a .js file in the working directory is passed over for the batch file on Path',
    plan: { file: 'print', args: ['print', 'x'], options: { cwd: dirs.start } },
    status: 0,
    stdout: printed('node.exe', ['print.cmd', 'x'], dirs.start),
  },
  {
    name: 'env and cwd are the ones given',
    plan: { ...viaPrint(), options: { cwd: dirs.start, env: environment({ MARK: 'marked é' }) } },
    status: 0,
    stdout: printed('node.exe', [], dirs.start, 'marked é'),
  },
  {
    name: 'PATHEXT in lower case is the one searched by',
    plan: { file: 'tool', args: ['tool', printArgs], options: { env: environment({ pathext: '.EXE' }, { withoutPathext: true }) } },
    status: 0,
    stdout: printed('tool.exe', []),
  },
  // COMSPEC names the cmd.exe that runs a batch file: a copy in a path with
  // spaces and parentheses runs it, one that is not there fails the start.
  {
    name: 'COMSPEC in lower case names the cmd.exe that runs a batch file',
    plan: { file: 'legacy', args: ['legacy', 'x'], options: { env: environment({ comspec: path.join(dirs.shell, 'cmd.exe') }) } },
    status: 0,
    stdout: printed('node.exe', ['legacy.bat', 'x']),
  },
  {
    name: 'a COMSPEC that names no program fails the batch file\'s start with ENOENT',
    plan: { file: 'legacy', args: ['legacy'], options: { cwd: dirs.start, env: environment({ ComSpec: path.join(dirs.shell, 'none.exe') }) } },
    rejected: { code: 'ENOENT', path: 'legacy' },
  },
  {
    name: 'bytes still queued on a pipe come before the program\'s own',
    plan: { flood: FLOOD, ...viaNode('-e', 'process.stdout.write("program\\n")') },
    status: 0,
    stdout: `${'x'.repeat(FLOOD)}program\n`,
  },
  {
    name: 'the program reads the launcher\'s stdin',
    plan: viaNode('-e', 'process.stdin.pipe(process.stdout)'),
    input: 'fed through stdin\n',
    status: 0,
    stdout: 'fed through stdin\n',
  },
  {
    name: 'a missing program is rejected with ENOENT',
    plan: { file: 'no-such-tool', args: ['no-such-tool'], options: { cwd: dirs.start } },
    rejected: { code: 'ENOENT', path: 'no-such-tool' },
  },
  {
    name: 'a directory named like the program is rejected with EACCES',
    plan: { file: 'ghost', args: ['ghost'], options: { cwd: dirs.start } },
    rejected: { code: 'EACCES', path: 'ghost' },
  },
  ...[
    ['keepFds', { keepFds: [3] }],
    ['user', { user: 'nobody' }],
    ['noNewPrivileges', { noNewPrivileges: true }],
    ['umask', { umask: 0o077 }],
    ['rlimits', { rlimits: { nofile: 64 } }],
    ['capabilities', { capabilities: ['net_bind_service'] }],
    ['stdio', { stdio: ['inherit', 'inherit', 'inherit', 'inherit'] }, 'options.stdio past descriptor 2'],
  ].map(([option, options, what = `options.${option}`]) => ({
    name: `${what} is refused before anything changes`,
    plan: { ...viaPrint(), options: { cwd: dirs.start, ...options } },
    rejected: { code: 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM', message: new RegExp(`options\\.${option}`) },
  })),
];

for (const testCase of CASES) {
  test(testCase.name, () => {
    const trace = testCase.name;
    const result = launch(testCase.plan, { input: testCase.input });
    const rest = launcherLines(result.stderr, trace);
    if (testCase.rejected) {
      assert.equal(result.stdout, '', `${trace}: nothing ran`);
      const [line, after] = rest.split('\n');
      const error = JSON.parse(/^rejected (.*)$/.exec(line)?.[1] ?? 'null');
      assert.ok(error, `${trace}: ${result.stderr}`);
      const { code, path: errorPath, message } = testCase.rejected;
      assert.equal(error.code, code, `${trace}: ${error.message}`);
      if (errorPath !== undefined) assert.equal(error.path, errorPath, trace);
      if (message !== undefined) assert.match(error.message, message, trace);
      assert.equal(error.cwd, app, `${trace}: the launcher is back in its directory`);
      assert.equal(after, 'still running', trace);
      assert.equal(result.status, 3, trace);
      return;
    }
    assert.equal(rest, '', `${trace}: the launcher says nothing more`);
    if (testCase.stdoutMatch) assert.match(result.stdout, testCase.stdoutMatch, trace);
    else assert.equal(result.stdout, testCase.stdout, trace);
    assert.equal(result.status, testCase.status, trace);
  });
}

test('the raw entry refuses, and a forced native or execve strategy is refused', () => {
  const probe = `
    const { strategy } = require('exec-handoff/handoff');
    let raw;
    try { require('exec-handoff').execvp(process.execPath, [process.execPath]); raw = 'returned'; }
    catch (error) { raw = error.code; }
    let chosen;
    try { chosen = strategy(); } catch (error) { chosen = error.code; }
    process.stdout.write(raw + ' ' + chosen);`;
  for (const [forced, expected] of [
    ['', 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM spawn'],
    ['spawn', 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM spawn'],
    ['native', 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM ERR_FEATURE_UNAVAILABLE_ON_PLATFORM'],
    ['execve', 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM ERR_FEATURE_UNAVAILABLE_ON_PLATFORM'],
  ]) {
    const result = spawnSync(node, ['-e', probe], {
      cwd: app,
      env: environment({ EXEC_HANDOFF_STRATEGY: forced }),
      encoding: 'utf8',
    });
    assert.equal(result.stdout, expected, `EXEC_HANDOFF_STRATEGY=${forced}: ${result.stderr}`);
    assert.equal(result.status, 0, result.stderr);
  }
});

test('the ESM entries choose the spawn strategy and hand over', () => {
  const result = spawnSync(node, [path.join(app, 'launcher.mjs'), '300'], { cwd: app, env: environment(), encoding: 'utf8' });
  assert.equal(result.stdout, 'spawn ERR_FEATURE_UNAVAILABLE_ON_PLATFORM\n', result.stderr);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 300);
});
