'use strict';

// How the spawn strategy starts a program on Windows, as pure functions of
// what they are given (the file system is a function passed in), so that
// they can be tested on any OS.
//
// The search: a name with a directory part (a slash, a backslash or a
// drive) is looked up there alone; any other in the working directory, then
// along PATH, as cmd.exe searches. A name that already ends in one of
// PATHEXT's extensions is tried as it stands, any other with each of them
// in turn: `tsc` finds tsc.cmd beside tsc.ps1.
//
// Of PATHEXT only the extensions of files a launcher can start count: .com
// and .exe, which CreateProcess runs, and .bat and .cmd, run here through
// cmd.exe. Windows' own PATHEXT also names .JS, .VBS, .WSF and the like,
// which cmd.exe opens through their file association and CreateProcess
// refuses; taking one would stop the search at a file that cannot start
// (print.js in the working directory hiding print.cmd on PATH), so those
// are passed over.
//
// A batch file (.cmd, .bat) is no program: CreateProcess runs it through
// cmd.exe, whose parser would take &, |, <, > and % in an argument as its
// own. Node refuses to start one without a shell since CVE-2024-27980, so
// the command line is built here for `cmd.exe /d /s /c "..."`, handed over
// verbatim: the batch file's path in quotes, then each argument quoted as
// the C runtime parses a command line and every character cmd.exe treats as
// special escaped with ^. Escaped
// twice for a batch file, since a batch file that passes its arguments on
// (%*, as every npm shim does) has its line parsed a second time; the
// outer line is the only one cmd.exe expands %NAME% in, and a ^ inside the
// name keeps it from naming a variable. cmd.exe ends a command at a line
// break, so an argument holding one cannot reach a batch file at all.

const path = require('node:path').win32;

const DEFAULT_PATHEXT = '.COM;.EXE;.BAT;.CMD';
const LAUNCHABLE = new Set(DEFAULT_PATHEXT.split(';'));
const SPECIAL = /[()[\]%!^"`<>&|;, *?=]/g;

const hasDirectory = (file) => /[\\/]/.test(file) || /^[A-Za-z]:/.test(file);

// The program `file` names: { program: its full path }, or { code } when
// there is none. `env` holds PATH and PATHEXT (undefined when unset), `cwd`
// is absolute, `entryOf(path)` says what lies there: 'file', 'directory' or
// undefined. A directory named like the program is passed over as the
// C library's execvp passes over a file it may not execute, and if nothing
// else is found the search fails with EACCES, what CreateProcess says of a
// directory, rather than ENOENT.
function findWindowsProgram(file, { PATH, PATHEXT, cwd }, entryOf) {
  if (file === '') return { code: 'ENOENT' };
  const extensions = (PATHEXT ?? DEFAULT_PATHEXT).split(';').filter((ext) => LAUNCHABLE.has(ext.toUpperCase()));
  const own = path.extname(file).toUpperCase();
  const names = extensions.some((ext) => ext.toUpperCase() === own) ? [file] : extensions.map((ext) => file + ext);
  const directories = hasDirectory(file)
    ? [cwd]
    : [cwd, ...(PATH ?? '').split(';').map((entry) => entry.replace(/^"(.*)"$/, '$1')).filter((entry) => entry !== '')];
  let code = 'ENOENT';
  for (const directory of directories) {
    for (const name of names) {
      const candidate = path.resolve(cwd, directory, name);
      const entry = entryOf(candidate);
      if (entry === 'file') return { program: candidate };
      if (entry === 'directory') code = 'EACCES';
    }
  }
  return { code };
}

// One argument as the C runtime's parser reads it back: in quotes, a quote
// escaped with a backslash, and the backslashes before a quote (the closing
// one included) doubled.
function quoteArgument(argument) {
  let quoted = '"';
  let backslashes = 0;
  for (const character of argument) {
    if (character === '\\') {
      backslashes += 1;
      continue;
    }
    quoted += '\\'.repeat(character === '"' ? backslashes * 2 + 1 : backslashes) + character;
    backslashes = 0;
  }
  return `${quoted}${'\\'.repeat(backslashes * 2)}"`;
}

const escapeForCmd = (text) => text.replace(SPECIAL, '^$&');

const isBatchFile = (file) => /\.(cmd|bat)$/i.test(file);

// { file, args, windowsVerbatimArguments } for child_process.spawn: the
// program itself, or cmd.exe (`comspec`) with the line that runs the batch
// file. Throws a TypeError with ERR_INVALID_ARG_VALUE for an argument no
// batch file can be given.
function windowsCommand(found, args, comspec = 'cmd.exe') {
  if (!isBatchFile(found)) return { file: found, args, windowsVerbatimArguments: false };
  // The batch file's own path in quotes, where cmd.exe takes spaces and
  // parentheses (C:\Program Files (x86)) as they stand; a path holds no quote.
  const parts = [`"${found}"`];
  for (const [index, argument] of args.entries()) {
    if (/[\r\n]/.test(argument)) {
      const error = new TypeError(
        `The argument 'args[${index + 1}]' holds a line break, which cmd.exe cannot pass to the batch file ${found}`,
      );
      error.code = 'ERR_INVALID_ARG_VALUE';
      throw error;
    }
    parts.push(escapeForCmd(escapeForCmd(quoteArgument(argument))));
  }
  return { file: comspec, args: ['/d', '/s', '/c', `"${parts.join(' ')}"`], windowsVerbatimArguments: true };
}

module.exports = { findWindowsProgram, quoteArgument, windowsCommand, isBatchFile };
