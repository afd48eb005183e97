'use strict';

// The platforms a prebuilt library ships for, and where it sits in the
// package. The loader, the install step and the pack step all choose the
// directory here, so that they never disagree.
//   linux-x64, linux-arm64              glibc
//   linux-x64-musl, linux-arm64-musl    musl (Alpine)

const path = require('node:path');
const { read } = require('./elf_headers.js');

const SUPPORTED = ['linux-x64', 'linux-arm64', 'linux-x64-musl', 'linux-arm64-musl'];

// The C library of this process, told by the program interpreter that the
// running executable names (PT_INTERP), which is the loader that will map
// the library: musl's is ld-musl-<arch>.so.1. Whether a musl loader is
// installed says nothing, since a glibc system can have one beside its own.
// Under Node's permission model the executable may not be readable; Node's
// diagnostic report then says whether glibc is there (it takes milliseconds,
// so it is only the fallback). An executable with no interpreter is static
// and is taken as glibc, as is a host that can tell neither way.
let libcOfProcess;
function libc() {
  if (libcOfProcess !== undefined) return libcOfProcess;
  const { headers } = read(process.execPath);
  if (headers !== undefined) {
    libcOfProcess = /(^|\/)ld-musl-[^/]*$/.test(headers.interpreter ?? '') ? 'musl' : 'glibc';
  } else {
    const header = process.report?.getReport?.()?.header;
    libcOfProcess = header !== undefined && header.glibcVersionRuntime === undefined ? 'musl' : 'glibc';
  }
  return libcOfProcess;
}

// linux-x64, linux-arm64-musl and the like; on other systems, the system
// and the processor alone (darwin-arm64).
function current() {
  const base = `${process.platform}-${process.arch}`;
  return process.platform === 'linux' && libc() === 'musl' ? `${base}-musl` : base;
}

// { os, arch, libc } of a platform's name.
function parse(platform) {
  const [os, arch, variant] = platform.split('-');
  return { os, arch, libc: os === 'linux' ? (variant ?? 'glibc') : undefined };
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

module.exports = { SUPPORTED, libc, current, parse, isSupported, prebuiltDir, prebuiltName };
