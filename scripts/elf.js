'use strict';

// What a built library asks of the machine that loads it, read with binutils'
// readelf: its machine, dynamic symbols, the shared libraries and symbol
// versions it needs, and its hardening. Used by the pack step (which refuses
// to ship a library that would not load on an old distribution) and by the
// binary tests. Two sets of floors:
//   prebuilt  made here for every machine: napi_register_module_v1 alone, no
//             symbol version above GLIBC_2.28, nothing needed but libc and
//             the loader (no libstdc++, no libgcc_s), hardened, stripped
//   source    built on the machine that loads it: napi_register_module_v1
//             alone, every library it needs present here (ldd), hardened
// A musl prebuilt (libc 'musl') has floors of its own in place of glibc's:
// nothing needed but musl's libc.so (also its loader), no symbol versions at
// all (musl has none, and its loader ignores a request for one, so a glibc
// version would be a glibc symbol that musl may lack or define otherwise),
// and nothing imported but Node-API and what musl's libc.so exports.

const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');

// Node 18, the oldest supported release, itself needs glibc 2.28: its
// official binary for each CPU asks for no GLIBC_ version above it
// (nodeFloors() reads that from the binary; the qemu suite checks the table
// below against it).
const GLIBC_FLOOR = [2, 28];
// Per platform: readelf's name of the machine and byte order, the version
// every glibc of it has (a library that calls anything of libc asks for it),
// the newest glibc version it may ask for, and the only libraries a
// prebuilt may need, libc and the loader, which Node 18's own binary needs
// too (as it needs libstdc++ and libgcc_s, which Bun and Deno do not).
const LITTLE = "2's complement, little endian";
const BIG = "2's complement, big endian";
const PLATFORMS = {
  x64: {
    machine: 'Advanced Micro Devices X86-64',
    data: LITTLE,
    glibcBase: 'GLIBC_2.2.5',
    glibcFloor: GLIBC_FLOOR,
    allowedNeeded: ['libc.so.6', 'ld-linux-x86-64.so.2'],
  },
  arm64: {
    machine: 'AArch64',
    data: LITTLE,
    glibcBase: 'GLIBC_2.17',
    glibcFloor: GLIBC_FLOOR,
    allowedNeeded: ['libc.so.6', 'ld-linux-aarch64.so.1'],
  },
  // armv7l, hard float: the ABI glibc gained in 2.4 (no older version
  // exists there). ARMv7 has no rounding instruction, so the static C++
  // runtime calls libm's floor and trunc (its hash tables' sizing); Node 18's
  // own binary there needs libm.so.6 too, so every Node process has it.
  arm: {
    machine: 'ARM',
    data: LITTLE,
    glibcBase: 'GLIBC_2.4',
    glibcFloor: GLIBC_FLOOR,
    allowedNeeded: ['libc.so.6', 'libm.so.6', 'ld-linux-armhf.so.3'],
  },
  // ppc64le (process.arch says ppc64): the ELFv2 ABI, glibc 2.17 on.
  ppc64: {
    machine: 'PowerPC64',
    data: LITTLE,
    glibcBase: 'GLIBC_2.17',
    glibcFloor: GLIBC_FLOOR,
    allowedNeeded: ['libc.so.6', 'ld64.so.2'],
  },
  s390x: {
    machine: 'IBM S/390',
    data: BIG,
    glibcBase: 'GLIBC_2.2',
    glibcFloor: GLIBC_FLOOR,
    allowedNeeded: ['libc.so.6', 'ld64.so.1'],
  },
  'x64-musl': { machine: 'Advanced Micro Devices X86-64', data: LITTLE, libc: 'musl', allowedNeeded: ['libc.so'] },
  'arm64-musl': { machine: 'AArch64', data: LITTLE, libc: 'musl', allowedNeeded: ['libc.so'] },
};

// The floors of arch with that C library ('glibc' or 'musl').
function platformOf(arch, libc = 'glibc') {
  return PLATFORMS[libc === 'glibc' ? arch : `${arch}-${libc}`];
}

// What the host provides to every addon; a musl library may import these
// besides the C library's.
const NODE_API = /^(napi|node_api)_\w+$/;

function readelf(args, file) {
  return execFileSync('readelf', ['-W', ...args, file], {
    encoding: 'utf8',
    env: { ...process.env, LC_ALL: 'C' },
    maxBuffer: 64 * 1024 * 1024,
  });
}

// The dynamic symbol table: what the library defines and lets the loader
// see, and what it asks the loader for (undefined, with the binding: a weak
// one that no library has resolves to zero, which its code checks for).
function dynamicSymbols(file) {
  const exports = [];
  const imports = [];
  for (const line of readelf(['--dyn-syms'], file).split('\n')) {
    //   Num:    Value          Size Type    Bind   Vis      Ndx Name
    // ppc64's ELFv2 adds "[<localentry>: 8]" after Vis for a function with
    // a local entry point.
    const fields = line.replace(/\[<localentry>: \d+\]/, '').trim().split(/\s+/);
    if (fields.length < 8 || !/^\d+:$/.test(fields[0])) continue;
    const [, , , type, bind, , ndx, name] = fields;
    if (bind === 'LOCAL' || type === 'SECTION' || type === 'FILE') continue;
    const bare = name.replace(/@.*$/, '');
    if (ndx === 'UND') imports.push({ name: bare, weak: bind === 'WEAK' });
    else exports.push(bare);
  }
  return { exports, imports };
}

// The symbols a C library's libc.so defines: for musl, the whole of what a
// library linked against it may import.
function libcExports(libcSo) {
  return new Set(dynamicSymbols(libcSo).exports);
}

// Every version the library requires, with the file that is to provide it
// (the .gnu.version_r section, which the loader checks before anything runs).
function requiredVersions(file) {
  const versions = [];
  let current = null;
  for (const line of readelf(['-V'], file).split('\n')) {
    const fileMatch = /Version: \d+\s+File: (\S+)/.exec(line);
    if (fileMatch) {
      current = fileMatch[1];
      continue;
    }
    const nameMatch = /^\s*0x[0-9a-f]+:\s+Name: (\S+)\s+Flags: (\S+)/.exec(line);
    if (nameMatch && current) {
      versions.push({ file: current, name: nameMatch[1], flags: nameMatch[2] });
    }
  }
  return versions;
}

function inspect(file) {
  const dynamic = readelf(['-d'], file);
  const segments = readelf(['-l'], file);
  const sections = readelf(['-S'], file);
  const header = readelf(['-h'], file);
  const stack = /^\s*GNU_STACK\s.*\s([RWE ]{3})\s+0x[0-9a-f]+\s*$/m.exec(segments);
  return {
    machine: /^\s*Machine:\s+(.+?)\s*$/m.exec(header)?.[1] ?? null,
    // EI_DATA, the byte order readelf read every other field in.
    data: /^\s*Data:\s+(.+?)\s*$/m.exec(header)?.[1] ?? null,
    ...dynamicSymbols(file),
    versions: requiredVersions(file),
    needed: [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]),
    bindNow:
      /\(FLAGS\)\s.*\bBIND_NOW\b/.test(dynamic) || /\(FLAGS_1\)\s.*\bNOW\b/.test(dynamic),
    textRelocations: /\(TEXTREL\)/.test(dynamic) || /\(FLAGS\)\s.*\bTEXTREL\b/.test(dynamic),
    relro: /^\s*GNU_RELRO\s/m.test(segments),
    stackFlags: stack ? stack[1].replace(/ /g, '') : null,
    symbolTable: /\s\.symtab\s/.test(sections),
    debugSections: [...sections.matchAll(/\s(\.debug_\w+)\s/g)].map((m) => m[1]),
  };
}

// [major, minor] of a GLIBC_x.y[.z] version name, or undefined for another.
function glibcVersion(name) {
  const match = /^GLIBC_(\d+)\.(\d+)(?:\.\d+)?$/.exec(name);
  return match ? [Number(match[1]), Number(match[2])] : undefined;
}

function newer([major, minor], [floorMajor, floorMinor]) {
  return major > floorMajor || (major === floorMajor && minor > floorMinor);
}

// The GLIBC_ versions above the floor; any other version name is returned too
// (GLIBC_PRIVATE, or GLIBCXX_/GCC_ from a dynamic C++ runtime).
function versionsAboveFloor(versions, floor = GLIBC_FLOOR) {
  return versions
    .map((version) => version.name)
    .filter((name) => {
      const version = glibcVersion(name);
      return version === undefined || newer(version, floor);
    });
}

// What a Node binary itself asks of glibc: the newest GLIBC_ version it
// requires ([major, minor]) and the shared libraries it needs. A library no
// newer than that loads wherever that Node starts.
function nodeFloors(nodeBinary) {
  const info = inspect(nodeBinary);
  let glibcFloor;
  for (const { name } of info.versions) {
    const version = glibcVersion(name);
    if (version && (glibcFloor === undefined || newer(version, glibcFloor))) glibcFloor = version;
  }
  return { machine: info.machine, data: info.data, glibcFloor, needed: info.needed };
}

// The libraries and versions the loader of this machine cannot find for the
// file, as ldd reports them ("libstdc++.so.6 => not found", "version
// `GLIBCXX_3.4.32' not found").
function missingHere(file) {
  const ldd = spawnSync('ldd', [file], { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C' } });
  if (ldd.error) return [`cannot run ldd: ${ldd.error.message}`];
  return `${ldd.stdout}\n${ldd.stderr}`
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => /not found/.test(line));
}

// The imports of a musl library that musl's libc.so (its exports given)
// and the host's Node-API do not provide, strong ones only.
function importsOutside(info, libcSymbols) {
  return info.imports
    .filter(({ name, weak }) => !weak && !NODE_API.test(name) && !libcSymbols.has(name))
    .map(({ name }) => name);
}

// Everything that would keep the library from being shipped (profile
// 'prebuilt') or from loading where it was built (profile 'source'), as
// sentences. `arch` and `libc` name the platform it is for; a musl prebuilt
// also needs `libcSymbols`, the exports of the target's musl libc.so.
function problems(info, { profile = 'prebuilt', arch = process.arch, libc = 'glibc', libcSymbols, file } = {}) {
  const found = [];
  const platform = platformOf(arch, libc);
  if (!platform) return [`no floors are known for ${arch} with ${libc}`];
  if (info.machine !== platform.machine) {
    found.push(`is built for ${info.machine}, not ${platform.machine}`);
  }
  if (info.data !== platform.data) found.push(`is ${info.data}, not ${platform.data}`);
  if (info.exports.length !== 1 || info.exports[0] !== 'napi_register_module_v1') {
    found.push(`exports ${JSON.stringify(info.exports)}, not napi_register_module_v1 alone`);
  }
  if (profile === 'prebuilt' && platform.libc === 'musl') {
    if (!libcSymbols) throw new Error('the musl profile needs the exports of musl\'s libc.so');
    if (info.versions.length > 0) {
      found.push(`needs symbol versions, which musl has none of: ${info.versions.map((v) => v.name).join(', ')}`);
    }
    const outside = importsOutside(info, libcSymbols);
    if (outside.length > 0) found.push(`imports what musl's libc.so does not export: ${outside.join(', ')}`);
  }
  if (profile === 'prebuilt') {
    const above = platform.libc === 'musl' ? [] : versionsAboveFloor(info.versions, platform.glibcFloor);
    if (above.length > 0) {
      found.push(`needs symbol versions above GLIBC_${platform.glibcFloor.join('.')}: ${above.join(', ')}`);
    }
    const extra = info.needed.filter((name) => !platform.allowedNeeded.includes(name));
    if (extra.length > 0) found.push(`needs shared libraries ${extra.join(', ')}`);
    if (info.symbolTable || info.debugSections.length > 0) found.push('is not stripped');
  } else if (profile === 'source') {
    if (!file) throw new Error('the source profile needs the file, to ask the loader');
    for (const line of missingHere(file)) found.push(`needs what this machine lacks: ${line}`);
  } else {
    throw new Error(`unknown profile ${profile}`);
  }
  if (!info.bindNow) found.push('is not linked with -z now');
  if (!info.relro) found.push('has no RELRO segment');
  if (info.textRelocations) found.push('has text relocations');
  if (info.stackFlags !== 'RW') found.push(`has stack flags ${info.stackFlags}, not RW`);
  return found;
}

// The exports of musl's libc.so for arch, from the sysroot of the toolchain
// that builds the musl prebuilts (scripts/musl-toolchain.js), or undefined
// where that toolchain is not built.
function muslSymbols(arch) {
  const { toolchain, isBuilt } = require('./musl-toolchain.js');
  if (!isBuilt(arch)) return undefined;
  return libcExports(path.join(toolchain(arch).sysroot, 'usr', 'lib', 'libc.so'));
}

module.exports = {
  GLIBC_FLOOR,
  PLATFORMS,
  platformOf,
  inspect,
  libcExports,
  muslSymbols,
  importsOutside,
  versionsAboveFloor,
  nodeFloors,
  missingHere,
  problems,
};

//   node scripts/elf.js [--source] [--arch=arm64] [--libc=musl] FILE.node ...
if (require.main === module) {
  const args = process.argv.slice(2);
  const profile = args.includes('--source') ? 'source' : 'prebuilt';
  const arch = args.find((arg) => arg.startsWith('--arch='))?.slice('--arch='.length) ?? process.arch;
  const libc = args.find((arg) => arg.startsWith('--libc='))?.slice('--libc='.length) ?? 'glibc';
  const libcSymbols = libc === 'musl' && profile === 'prebuilt' ? muslSymbols(arch) : undefined;
  if (libc === 'musl' && profile === 'prebuilt' && !libcSymbols) {
    console.error(`the musl toolchain for ${arch} is not built: run node scripts/musl-toolchain.js ${arch}`);
    process.exit(2);
  }
  const suffix = libc === 'glibc' ? '' : `-${libc}`;
  let failed = false;
  for (const file of args.filter((arg) => !arg.startsWith('--'))) {
    const found = problems(inspect(file), { profile, arch, libc, libcSymbols, file });
    for (const problem of found) console.error(`${file}: ${problem}`);
    if (found.length === 0) console.log(`${file}: fit for a ${profile} library on linux-${arch}${suffix}`);
    failed ||= found.length > 0;
  }
  process.exitCode = failed ? 1 : 0;
}
