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

const { execFileSync, spawnSync } = require('node:child_process');

// Node 18, the oldest supported release, itself needs glibc 2.28.
const GLIBC_FLOOR = [2, 28];
// Per platform: readelf's name of the machine, the version every glibc of it
// has (a library that calls anything of libc asks for it), and the only
// libraries a prebuilt may need, which every Node process has.
const PLATFORMS = {
  x64: {
    machine: 'Advanced Micro Devices X86-64',
    glibcBase: 'GLIBC_2.2.5',
    allowedNeeded: ['libc.so.6', 'ld-linux-x86-64.so.2'],
  },
  arm64: {
    machine: 'AArch64',
    glibcBase: 'GLIBC_2.17',
    allowedNeeded: ['libc.so.6', 'ld-linux-aarch64.so.1'],
  },
};

function readelf(args, file) {
  return execFileSync('readelf', ['-W', ...args, file], {
    encoding: 'utf8',
    env: { ...process.env, LC_ALL: 'C' },
    maxBuffer: 64 * 1024 * 1024,
  });
}

// Symbols the library defines and lets the loader see.
function dynamicExports(file) {
  const names = [];
  for (const line of readelf(['--dyn-syms'], file).split('\n')) {
    //   Num:    Value          Size Type    Bind   Vis      Ndx Name
    const fields = line.trim().split(/\s+/);
    if (fields.length < 8 || !/^\d+:$/.test(fields[0])) continue;
    const [, , , type, bind, , ndx, name] = fields;
    if (ndx === 'UND' || bind === 'LOCAL' || type === 'SECTION' || type === 'FILE') continue;
    names.push(name.replace(/@.*$/, ''));
  }
  return names;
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
    exports: dynamicExports(file),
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

// The GLIBC_ versions above the floor; any other version name is returned too
// (GLIBC_PRIVATE, or GLIBCXX_/GCC_ from a dynamic C++ runtime).
function versionsAboveFloor(versions) {
  return versions
    .map((version) => version.name)
    .filter((name) => {
      const match = /^GLIBC_(\d+)\.(\d+)(?:\.\d+)?$/.exec(name);
      if (!match) return true;
      const [major, minor] = [Number(match[1]), Number(match[2])];
      return major > GLIBC_FLOOR[0] || (major === GLIBC_FLOOR[0] && minor > GLIBC_FLOOR[1]);
    });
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

// Everything that would keep the library from being shipped (profile
// 'prebuilt') or from loading where it was built (profile 'source'), as
// sentences. `arch` is the platform it is for.
function problems(info, { profile = 'prebuilt', arch = process.arch, file } = {}) {
  const found = [];
  const platform = PLATFORMS[arch];
  if (!platform) return [`no floors are known for ${arch}`];
  if (info.machine !== platform.machine) {
    found.push(`is built for ${info.machine}, not ${platform.machine}`);
  }
  if (info.exports.length !== 1 || info.exports[0] !== 'napi_register_module_v1') {
    found.push(`exports ${JSON.stringify(info.exports)}, not napi_register_module_v1 alone`);
  }
  if (profile === 'prebuilt') {
    const above = versionsAboveFloor(info.versions);
    if (above.length > 0) {
      found.push(`needs symbol versions above GLIBC_${GLIBC_FLOOR.join('.')}: ${above.join(', ')}`);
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

module.exports = { GLIBC_FLOOR, PLATFORMS, inspect, versionsAboveFloor, missingHere, problems };

//   node scripts/elf.js [--source] [--arch=arm64] FILE.node ...
if (require.main === module) {
  const args = process.argv.slice(2);
  const profile = args.includes('--source') ? 'source' : 'prebuilt';
  const arch = args.find((arg) => arg.startsWith('--arch='))?.slice('--arch='.length) ?? process.arch;
  let failed = false;
  for (const file of args.filter((arg) => !arg.startsWith('--'))) {
    const found = problems(inspect(file), { profile, arch, file });
    for (const problem of found) console.error(`${file}: ${problem}`);
    if (found.length === 0) console.log(`${file}: fit for a ${profile} library on linux-${arch}`);
    failed ||= found.length > 0;
  }
  process.exitCode = failed ? 1 : 0;
}
