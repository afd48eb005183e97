'use strict';

// A file's identity (device, inode, size and change time), or undefined if
// it cannot be seen: what the install step records of the files it vouches
// for, so that a later load can trust them with one stat each. The change
// time is the kernel's, which no one sets by hand: touch -r, cp -p and tar
// keep the modification time, never this, and a copy is another inode.

const fs = require('node:fs');

function identity(file) {
  try {
    const stat = fs.statSync(file, { throwIfNoEntry: false });
    return stat === undefined ? undefined : `${stat.dev}:${stat.ino}:${stat.size}:${stat.ctimeMs}`;
  } catch {
    return undefined;
  }
}

module.exports = { identity };
