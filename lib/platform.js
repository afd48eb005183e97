'use strict';

// The platforms a prebuilt library ships for, and where it sits in the
// package. The loader, the install step and the pack step all choose the
// directory here, so that they never disagree.

const fs = require('node:fs');
const path = require('node:path');

const SUPPORTED = ['linux-x64', 'linux-arm64', 'linux-x64-musl', 'linux-arm64-musl'];

// The program interpreter (PT_INTERP) of a 64-bit little-endian ELF file, or
// undefined. The runtime's own interpreter tells the C library it was linked
// against; a file check would not, since a glibc machine may have musl's
// loader installed too.
function interpreterOf(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const header = Buffer.alloc(64);
    if (fs.readSync(fd, header, 0, 64, 0) < 64 || header.readUInt32BE(0) !== 0x7f454c46 || header[4] !== 2) {
      return undefined;
    }
    const phoff = Number(header.readBigUInt64LE(32));
    const entrySize = header.readUInt16LE(54);
    const count = header.readUInt16LE(56);
    const table = Buffer.alloc(entrySize * count);
    fs.readSync(fd, table, 0, table.length, phoff);
    for (let i = 0; i < count; i += 1) {
      const entry = i * entrySize;
      if (table.readUInt32LE(entry) !== 3) continue; // PT_INTERP
      const name = Buffer.alloc(Number(table.readBigUInt64LE(entry + 32)));
      fs.readSync(fd, name, 0, name.length, Number(table.readBigUInt64LE(entry + 8)));
      return name.toString('latin1').replace(/\0.*$/s, '');
    }
    return undefined;
  } catch {
    return undefined;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

function current() {
  const musl = /\/ld-musl-[^/]*$/.test(interpreterOf(process.execPath) ?? '');
  return `${process.platform}-${process.arch}${musl ? '-musl' : ''}`;
}

function isSupported(platform = current()) {
  return SUPPORTED.includes(platform);
}

// prebuilds/linux-arm64 and the like, under the package root.
function prebuiltDir(root, platform = current()) {
  return path.join(root, 'prebuilds', platform);
}

// The build names its files as CMake targets (exec_handoff.node); the package
// ships them under the package's own spelling (exec-handoff.node).
function prebuiltName(buildName) {
  return buildName.replace(/_/g, '-');
}

module.exports = { SUPPORTED, current, isSupported, prebuiltDir, prebuiltName };
