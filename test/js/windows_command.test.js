'use strict';

// How the spawn strategy starts a program on Windows, as pure functions run
// here on Linux: the search along PATH with PATHEXT, and the command line
// for cmd.exe that runs a batch file. The quoting is checked by parsing the
// line back as Windows would: cmd.exe's pass over the line (once for the
// line itself, once more for a batch file that passes %* on), which must
// find no special character unescaped, then the C runtime's split into
// arguments, which must give back exactly the arguments sent.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { findWindowsProgram, quoteArgument, windowsCommand } = require('../../lib/search/windows_command.js');

// Windows' file names are not case-sensitive. A name ending in a
// backslash is a directory.
const filesystem = (entries) => {
  const present = new Map(entries.map((entry) =>
    entry.endsWith('\\') ? [entry.slice(0, -1).toLowerCase(), 'directory'] : [entry.toLowerCase(), 'file']));
  return (candidate) => present.get(candidate.toLowerCase());
};
const programOf = ({ program, code }) => program?.toLowerCase() ?? code.toLowerCase();

test('the search along PATH with PATHEXT, the working directory first', () => {
  const PATH = 'C:\\bin;"C:\\Program Files\\nodejs";;C:\\tools';
  const files = filesystem([
    'C:\\Program Files\\nodejs\\tsc',
    'C:\\Program Files\\nodejs\\tsc.cmd',
    'C:\\Program Files\\nodejs\\node.exe',
    'C:\\tools\\both.exe',
    'C:\\tools\\both.com',
    'C:\\work\\local.bat',
    'C:\\tools\\local.exe',
    'C:\\work\\sub\\inner.exe',
    'C:\\tools\\inner.exe',
    'D:\\abs\\prog.EXE',
    'C:\\bin\\ghost.exe\\',
    'C:\\bin\\shadow.exe\\',
    'C:\\tools\\shadow.exe',
  ]);
  for (const [file, env, expected] of [
    ['tsc', {}, 'C:\\Program Files\\nodejs\\tsc.cmd'],
    ['node.exe', {}, 'C:\\Program Files\\nodejs\\node.exe'],
    ['NODE', {}, 'C:\\Program Files\\nodejs\\NODE.COM'.replace('.COM', '.EXE')],
    ['both', {}, 'C:\\tools\\both.COM'],
    ['local', {}, 'C:\\work\\local.BAT'],
    ['sub\\inner', {}, 'C:\\work\\sub\\inner.EXE'],
    ['sub/inner', {}, 'C:\\work\\sub\\inner.EXE'],
    ['D:\\abs\\prog', {}, 'D:\\abs\\prog.EXE'],
    ['tsc', { PATHEXT: '.EXE' }, 'ENOENT'],
    ['tsc', { PATHEXT: '.exe;.cmd' }, 'C:\\Program Files\\nodejs\\tsc.cmd'],
    ['inner', {}, 'C:\\tools\\inner.EXE'],
    ['no-such-tool', {}, 'ENOENT'],
    ['', {}, 'ENOENT'],
    ['tsc', { PATH: undefined }, 'ENOENT'],
    // A directory named like the program is passed over; if nothing else
    // is found, the search fails as CreateProcess would on it.
    ['shadow', {}, 'C:\\tools\\shadow.EXE'],
    ['ghost', {}, 'EACCES'],
    ['C:\\bin\\ghost.exe', {}, 'EACCES'],
  ]) {
    const found = findWindowsProgram(file, { PATH, PATHEXT: undefined, cwd: 'C:\\work', ...env }, files);
    assert.equal(programOf(found), expected.toLowerCase(), `${file} ${JSON.stringify(env)}`);
  }
});

// Windows' own PATHEXT names extensions that cmd.exe opens by file
// association and CreateProcess cannot start: such a file is passed over,
// so that print.js in the working directory does not hide print.cmd on PATH.
test('only files a launcher can start match, whatever else PATHEXT names', () => {
  const PATHEXT = '.COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC;.PS1';
  const files = filesystem([
    'C:\\work\\print.js',
    'C:\\work\\print.ps1',
    'C:\\tools\\print.cmd',
    'C:\\work\\report.vbs',
    'C:\\work\\build.js',
    'C:\\tools\\build.js.cmd',
    'C:\\work\\lint.JS',
    'C:\\tools\\lint.exe',
  ]);
  for (const [file, expected] of [
    ['print', 'C:\\tools\\print.CMD'],
    ['report', 'ENOENT'],
    ['report.vbs', 'ENOENT'],
    // A name that ends in one of them is a name with a dot in it.
    ['build.js', 'C:\\tools\\build.js.CMD'],
    ['lint', 'C:\\tools\\lint.EXE'],
    ['C:\\work\\print.js', 'ENOENT'],
  ]) {
    const found = findWindowsProgram(file, { PATH: 'C:\\tools', PATHEXT, cwd: 'C:\\work' }, files);
    assert.equal(programOf(found), expected.toLowerCase(), file);
  }
  // A PATHEXT of nothing a launcher can start finds nothing.
  assert.equal(programOf(findWindowsProgram('print', { PATH: 'C:\\tools', PATHEXT: '.JS;.PS1', cwd: 'C:\\work' }, files)), 'enoent');
});

// cmd.exe's pass over a line: between quotes every character stands as it
// is but %, which cmd.exe expands there too; outside them a caret makes the
// next character plain. A special character that nothing escapes is a
// fault of the quoting.
function cmdPass(line, trace) {
  let out = '';
  let quoted = false;
  for (let at = 0; at < line.length; at += 1) {
    const character = line[at];
    if (character === '"') {
      quoted = !quoted;
      out += character;
    } else if (quoted) {
      if (character === '%') assert.fail(`${trace}: cmd.exe would expand the % at ${at} of ${line}`);
      out += character;
    } else if (character === '^') {
      at += 1;
      out += line[at] ?? '';
    } else if ('&|<>()%!"'.includes(character)) {
      assert.fail(`${trace}: cmd.exe would act on the unescaped ${JSON.stringify(character)} at ${at} of ${line}`);
    } else {
      out += character;
    }
  }
  return out;
}

// The C runtime's split of a command line into arguments.
function splitArguments(line) {
  const args = [];
  let at = 0;
  while (at < line.length) {
    while (line[at] === ' ' || line[at] === '\t') at += 1;
    if (at >= line.length) break;
    let argument = '';
    let quoted = false;
    while (at < line.length && (quoted || (line[at] !== ' ' && line[at] !== '\t'))) {
      let backslashes = 0;
      while (line[at] === '\\') {
        backslashes += 1;
        at += 1;
      }
      if (line[at] === '"') {
        argument += '\\'.repeat(backslashes >> 1);
        if (backslashes % 2 === 1) argument += '"';
        else quoted = !quoted;
        at += 1;
      } else {
        argument += '\\'.repeat(backslashes);
        if (at < line.length && (quoted || (line[at] !== ' ' && line[at] !== '\t'))) argument += line[at++];
      }
    }
    args.push(argument);
  }
  return args;
}

const HOSTILE = require('./support/hostile_arguments.js');

test('a batch file gets every hostile argument back, through cmd.exe twice', () => {
  const batch = 'C:\\Program Files (x86)\\tool & co\\tool.cmd';
  for (const argument of HOSTILE) {
    const args = ['first', argument, 'last'];
    const trace = JSON.stringify(argument);
    const command = windowsCommand(batch, args, 'C:\\Windows\\system32\\cmd.exe');
    assert.equal(command.file, 'C:\\Windows\\system32\\cmd.exe', trace);
    assert.equal(command.windowsVerbatimArguments, true, trace);
    assert.deepEqual(command.args.slice(0, 3), ['/d', '/s', '/c'], trace);
    const line = command.args[3];
    // /s: cmd.exe takes off the first and the last quote and keeps the rest.
    assert.ok(line.startsWith('"') && line.endsWith('"'), `${trace}: ${line}`);
    const run = cmdPass(line.slice(1, -1), `${trace}, the line`);
    // The program is the first word; %* is the rest of the line.
    const programEnd = run.indexOf('"', 1) + 1;
    assert.deepEqual(splitArguments(run.slice(0, programEnd)), [batch], trace);
    const passedOn = run.slice(programEnd).trimStart();
    assert.deepEqual(splitArguments(cmdPass(passedOn, `${trace}, the batch file's %*`)), args, trace);
  }
});

test('the exact line for a batch file, and none for a program', () => {
  assert.deepEqual(windowsCommand('C:\\x\\tool.cmd', ['a&b']), {
    file: 'cmd.exe',
    args: ['/d', '/s', '/c', '""C:\\x\\tool.cmd" ^^^"a^^^&b^^^""'],
    windowsVerbatimArguments: true,
  });
  assert.deepEqual(windowsCommand('C:\\x (x86)\\TOOL.BAT', []).args[3], '""C:\\x (x86)\\TOOL.BAT""');
  // A program's arguments are Node's to quote, as for any spawn.
  assert.deepEqual(windowsCommand('C:\\x\\tool.exe', ['a&b', '"']), {
    file: 'C:\\x\\tool.exe',
    args: ['a&b', '"'],
    windowsVerbatimArguments: false,
  });
  for (const argument of HOSTILE) {
    assert.deepEqual(splitArguments(quoteArgument(argument)), [argument], `quoted alone: ${JSON.stringify(argument)}`);
  }
});

test('an argument with a line break cannot reach a batch file and is refused', () => {
  for (const argument of ['one\ntwo', 'one\r\ntwo', '\r']) {
    assert.throws(() => windowsCommand('C:\\x\\tool.cmd', ['ok', argument]), {
      name: 'TypeError',
      code: 'ERR_INVALID_ARG_VALUE',
      message: "The argument 'args[2]' holds a line break, which cmd.exe cannot pass to the batch file C:\\x\\tool.cmd",
    }, JSON.stringify(argument));
  }
});
