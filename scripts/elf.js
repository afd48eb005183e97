'use strict';

// What a built library asks of the machine that loads it, read with binutils'
// readelf: its dynamic symbols, the shared libraries and symbol versions it
// needs, and its hardening. Used by the pack step (which refuses to ship a
// library that would not load on an old distribution) and by the binary tests.

const { execFileSync } = require('node:child_process');

// Node 18, the oldest supported release, itself needs glibc 2.28.
const GLIBC_FLOOR = [2, 28];
// The only libraries a Node addon may need: every Node process has them.
const ALLOWED_NEEDED = ['libc.so.6', 'ld-linux-x86-64.so.2'];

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
  const stack = /^\s*GNU_STACK\s.*\s([RWE ]{3})\s+0x[0-9a-f]+\s*$/m.exec(segments);
  return {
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

// Everything that would keep the library from being shipped, as sentences.
function problems(info) {
  const found = [];
  if (info.exports.length !== 1 || info.exports[0] !== 'napi_register_module_v1') {
    found.push(`exports ${JSON.stringify(info.exports)}, not napi_register_module_v1 alone`);
  }
  const above = versionsAboveFloor(info.versions);
  if (above.length > 0) {
    found.push(`needs symbol versions above GLIBC_${GLIBC_FLOOR.join('.')}: ${above.join(', ')}`);
  }
  const extra = info.needed.filter((name) => !ALLOWED_NEEDED.includes(name));
  if (extra.length > 0) found.push(`needs shared libraries ${extra.join(', ')}`);
  if (!info.bindNow) found.push('is not linked with -z now');
  if (!info.relro) found.push('has no RELRO segment');
  if (info.textRelocations) found.push('has text relocations');
  if (info.stackFlags !== 'RW') found.push(`has stack flags ${info.stackFlags}, not RW`);
  if (info.symbolTable || info.debugSections.length > 0) found.push('is not stripped');
  return found;
}

module.exports = { GLIBC_FLOOR, ALLOWED_NEEDED, inspect, versionsAboveFloor, problems };

if (require.main === module) {
  let failed = false;
  for (const file of process.argv.slice(2)) {
    const found = problems(inspect(file));
    for (const problem of found) console.error(`${file}: ${problem}`);
    if (found.length === 0) console.log(`${file}: fit to ship`);
    failed ||= found.length > 0;
  }
  process.exitCode = failed ? 1 : 0;
}
