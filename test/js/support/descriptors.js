'use strict';

// The close-on-exec state of a descriptor as the kernel reports it. The
// "flags:" field of /proc/self/fdinfo/<fd> is octal and shows O_CLOEXEC
// while the descriptor's FD_CLOEXEC flag is set, so the tests read the flag
// without going through the module they test. Workers and child processes
// of the tests require this file too, by its absolute path.

const fs = require('node:fs');

const O_CLOEXEC = 0o2000000;

// The octal number on the line "<label>: <digits>" of `text`: an fdinfo
// file, or what a program printed from one.
function flagsIn(text, label = 'flags') {
  const match = new RegExp(`^${label}:\\s*([0-7]+)$`, 'm').exec(text);
  if (match === null) throw new Error(`no ${label} field in:\n${text}`);
  return Number.parseInt(match[1], 8);
}

function descriptorFlags(fd) {
  return flagsIn(fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8'));
}

function closeOnExec(fd) {
  return (descriptorFlags(fd) & O_CLOEXEC) !== 0;
}

module.exports = { O_CLOEXEC, flagsIn, descriptorFlags, closeOnExec };
