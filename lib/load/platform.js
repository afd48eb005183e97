'use strict';

// The platform this process runs on and the one a library is built for, as
// their ELF headers tell, and where the prebuilt for each platform sits in
// the package. The loader, the install step and the pack step all choose
// the directory here, so that they never disagree.
//   linux-x64, linux-arm64              glibc
//   linux-arm, linux-ppc64, linux-s390x glibc (armv7l, ppc64le, s390x)
//   linux-x64-musl, linux-arm64-musl    musl (Alpine)
//
// The headers are read alone (the first page of the file, and one byte at
// the furthest end they name). The dynamic loader maps every segment that
// the program headers name and never compares them with the file's size: a
// library cut short (a copy interrupted, a disk full during npm install)
// gets pages mapped past its end, and the first touch of one is SIGBUS, the
// process dying with no word of which file did it. A library for another
// machine is refused with "cannot open shared object file: No such file or
// directory", as though it were not there. Both are caught here, in words,
// before the loader hands the file over.
//
// This runs at every load of the package, so the common path is one small
// function over a typed array, in the one module that needs it; the words
// for a fault are built only when there is one.

const path = require('node:path');
const fs = require('node:fs');

const SUPPORTED = [
  'linux-x64', 'linux-arm64', 'linux-arm', 'linux-ppc64', 'linux-s390x', 'linux-x64-musl', 'linux-arm64-musl',
];

const PT_LOAD = 1;
const PT_INTERP = 3;
const ET_DYN = 3;
// The ELF header, the program headers and the interpreter's name of every
// library and runtime seen sit in the first page.
const FIRST_PAGE = 4096;

// The machines by e_machine: the ELF name, and Node's process.arch for it
// with the word size that arch has.
const MACHINES = new Map([
  [3, { name: 'Intel 80386', arch: 'ia32', bits: 32 }],
  [20, { name: 'PowerPC', arch: 'ppc', bits: 32 }],
  [21, { name: 'PowerPC64', arch: 'ppc64', bits: 64 }],
  [22, { name: 'IBM S/390', arch: 's390x', bits: 64 }],
  [40, { name: 'ARM', arch: 'arm', bits: 32 }],
  [62, { name: 'x86-64', arch: 'x64', bits: 64 }],
  [183, { name: 'AArch64', arch: 'arm64', bits: 64 }],
  [243, { name: 'RISC-V', arch: 'riscv64', bits: 64 }],
  [258, { name: 'LoongArch', arch: 'loong64', bits: 64 }],
]);

function machineName(machine) {
  const known = MACHINES.get(machine);
  return known ? `${known.name} (${known.arch})` : `ELF machine ${machine}`;
}

// The regions of the file that the headers name, by kind.
const SECTION_TABLE = 0;
const SEGMENT = 1;
const INTERPRETER = 2;

function cutShort(fd, [kind, index, end]) {
  const what = ['its section header table', `its segment ${index} (loadable)`, 'its interpreter name', 'its program header table', 'the ELF header'][kind];
  return `it is cut short: ${what} ends at byte ${end}, and the file has ${fs.fstatSync(fd).size} bytes`;
}

// A 32- or 64-bit word. Offsets past 2^53 are past any real file: the
// lossy conversion of a 64-bit one only makes it larger.
function word(data, at, wide, little) {
  return wide ? Number(data.getBigUint64(at, little)) : data.getUint32(at, little);
}

// The fields of the headers that any check needs, from the first page
// `page` (of which `length` bytes were read), with every region that the
// dynamic loader reads ([kind, index, end]) and the furthest end among them.
// A stripped library keeps its section headers; with more than 0xff00 of
// them e_shnum is 0 and the count is in the first, whose place is checked.
function fields(page, length) {
  if (length === 0) return { problem: 'it is empty' };
  if (length < 4 || page[0] !== 0x7f || page[1] !== 0x45 || page[2] !== 0x4c || page[3] !== 0x46) {
    return { problem: 'it is not an ELF file (it does not begin with the ELF magic number)' };
  }
  const wide = page[4] === 2;
  const little = page[5] === 1;
  if (!wide && page[4] !== 1) return { problem: `it has an unknown ELF class (${page[4]})` };
  if (!little && page[5] !== 2) return { problem: `it has an unknown ELF data encoding (${page[5]})` };
  if (length < (wide ? 64 : 52)) return { short: [4, 0, wide ? 64 : 52] };
  const data = new DataView(page.buffer, 0, length);
  const phoff = word(data, wide ? 32 : 28, wide, little);
  const shoff = word(data, wide ? 40 : 32, wide, little);
  const phentsize = data.getUint16(wide ? 54 : 42, little);
  const phnum = data.getUint16(wide ? 56 : 44, little);
  const shnum = data.getUint16(wide ? 60 : 48, little);
  const headers = {
    bits: wide ? 64 : 32,
    littleEndian: little,
    type: data.getUint16(16, little),
    machine: data.getUint16(18, little),
    interpreter: undefined,
    regions: [],
    furthest: 0,
  };
  if (shoff !== 0) headers.regions.push([SECTION_TABLE, 0, shoff + data.getUint16(wide ? 58 : 46, little) * Math.max(shnum, 1)]);
  if (phnum > 0 && phentsize < (wide ? 56 : 32)) {
    return { problem: `its program headers are ${phentsize} bytes each, not ${wide ? 56 : 32}` };
  }
  const phend = phoff + phentsize * phnum;
  // No linker puts the program header table beyond the first page; one
  // there leaves the segments unchecked, the section header table still is.
  if (phend > length && phend <= FIRST_PAGE) return { short: [3, 0, phend] };
  for (let at = phoff, index = 0; phend <= length && at < phend; at += phentsize, index += 1) {
    const type = data.getUint32(at, little);
    if (type !== PT_LOAD && type !== PT_INTERP) continue;
    const offset = word(data, at + (wide ? 8 : 4), wide, little);
    const end = offset + word(data, at + (wide ? 32 : 16), wide, little);
    headers.regions.push([type === PT_LOAD ? SEGMENT : INTERPRETER, index, end]);
    if (type === PT_INTERP && end <= length) {
      const name = page.subarray(offset, end);
      const nul = name.indexOf(0);
      headers.interpreter = String.fromCharCode(...(nul < 0 ? name : name.subarray(0, nul)));
    }
  }
  for (const [, , end] of headers.regions) if (end > headers.furthest) headers.furthest = end;
  return { headers };
}

// { headers: { bits, littleEndian, type, machine, interpreter } } or
// { problem, error? }: what is wrong, as a clause ("it is cut short: ..."),
// with the system error when the file could not be read. `whole` checks
// that the file holds every region the headers name, with one read at the
// furthest end.
function readHeaders(file, whole = true) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch (error) {
    return { problem: `it cannot be read: ${error.message}`, error };
  }
  try {
    const page = new Uint8Array(FIRST_PAGE);
    const length = fs.readSync(fd, page, 0, FIRST_PAGE, 0);
    const found = fields(page, length);
    if (found.short !== undefined) return { problem: cutShort(fd, found.short) };
    const { headers } = found;
    if (headers === undefined || !whole) return found;
    const reaches = (end) =>
      end <= length || (Number.isSafeInteger(end) && fs.readSync(fd, new Uint8Array(1), 0, 1, end - 1) === 1);
    if (!reaches(headers.furthest)) return { problem: cutShort(fd, headers.regions.find(([, , end]) => !reaches(end))) };
    return { headers };
  } catch (error) {
    return { problem: `it cannot be read: ${error.message}`, error };
  } finally {
    fs.closeSync(fd);
  }
}

// The machine this process runs on, as an ELF header names it.
function hostMachine() {
  for (const [machine, { arch, bits }] of MACHINES) {
    if (arch === process.arch) {
      return { machine, bits, littleEndian: new Uint8Array(new Uint16Array([1]).buffer)[0] === 1 };
    }
  }
  return undefined;
}

// What keeps `file` from being a library this process can load, as a
// clause, or undefined when its headers are whole and for this machine.
function libraryProblem(file) {
  const { headers, problem, error } = readHeaders(file);
  // A file this process may not read (Node's permission model, say) is the
  // dynamic loader's to refuse, in its own words.
  if (error !== undefined) return undefined;
  if (problem !== undefined) return problem;
  if (headers.type !== ET_DYN) return `it is not a shared library (ELF type ${headers.type})`;
  const host = hostMachine();
  if (host === undefined) return undefined;
  if (headers.machine !== host.machine) {
    return `it is built for ${machineName(headers.machine)}, and this machine is ${machineName(host.machine)}`;
  }
  if (headers.bits !== host.bits) return `it is a ${headers.bits}-bit library, and this process is ${host.bits}-bit`;
  if (headers.littleEndian !== host.littleEndian) {
    const order = (little) => (little ? 'little-endian' : 'big-endian');
    return `it is ${order(headers.littleEndian)}, and this machine is ${order(host.littleEndian)}`;
  }
  return undefined;
}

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
  const { headers } = readHeaders(process.execPath, false);
  if (headers !== undefined) {
    const interpreter = headers.interpreter ?? '';
    libcOfProcess = interpreter.startsWith('ld-musl-', interpreter.lastIndexOf('/') + 1) ? 'musl' : 'glibc';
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

module.exports = { SUPPORTED, libc, current, parse, isSupported, prebuiltDir, prebuiltName, readHeaders, libraryProblem };
