'use strict';

// The fault build can only fail a Node-API call that goes through the
// injector. These checks keep every call of the module on that road: in the
// sources, in the injector's two lists, and in what the compiled objects and
// the shipped library actually import.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const paths = require('./support/paths.js');

const ENTRY = 'napi_register_module_v1';
const faultDir = path.join(paths.root, 'test', 'fault');

function filesUnder(dir, suffixes) {
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && suffixes.some((suffix) => entry.name.endsWith(suffix)))
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name))
    .sort();
}

const sorted = (names) => [...new Set(names)].sort();

// Node-API functions named in FAULT_FN(...) and FAULT_FN_STRING_READ(...).
function wrapped() {
  const text = fs.readFileSync(path.join(faultDir, 'napi_functions.def'), 'utf8');
  return sorted([...text.matchAll(/^FAULT_FN(?:_STRING_READ)?\((napi_[a-z_0-9]+),/gm)].map((m) => m[1]));
}

// Node-API functions that redirect.hpp renames to their wrapper.
function redirected() {
  const text = fs.readFileSync(path.join(faultDir, 'redirect.hpp'), 'utf8');
  const names = [];
  for (const [, name, target] of text.matchAll(/^#define (napi_[a-z_0-9]+) (\S+)$/gm)) {
    assert.equal(target, `fault_${name}`, `redirect of ${name}`);
    names.push(name);
  }
  return sorted(names);
}

function undefinedSymbols(file, { dynamic = false } = {}) {
  const args = [...(dynamic ? ['-D'] : []), '--undefined-only', '--format=posix', file];
  return execFileSync('nm', args, { encoding: 'utf8' })
    .split('\n')
    .map((line) => line.split(' ')[0])
    .filter((name) => name !== '');
}

test('the injector wraps and redirects the same Node-API functions', () => {
  const list = wrapped();
  assert.ok(list.length > 0, 'napi_functions.def lists functions');
  assert.deepEqual(redirected(), list);
});

// Node-API functions called in each source of the module, by relative path.
function callsBySource() {
  const calls = new Map();
  for (const file of filesUnder(path.join(paths.root, 'src'), ['.cpp', '.hpp'])) {
    const text = fs.readFileSync(file, 'utf8');
    const names = [...text.matchAll(/\b(napi_[a-z_0-9]+)\s*\(/g)]
      .map((m) => m[1])
      .filter((name) => name !== ENTRY);
    if (names.length > 0) calls.set(path.relative(paths.root, file), sorted(names));
  }
  return calls;
}

test('every Node-API function called in the sources goes through the injector', () => {
  const calls = callsBySource();
  assert.ok(calls.size > 0, 'the sources call Node-API');
  const list = wrapped();
  for (const [source, names] of calls) {
    assert.deepEqual(names.filter((name) => !list.includes(name)), [], `${source}: called but not wrapped`);
  }
});

test('no object of the fault builds imports a Node-API function past the injector', () => {
  const builds = ['exec_handoff_fault.dir', 'exec_handoff_handover_fault.dir'].map((dir) =>
    path.join(paths.buildDir, 'CMakeFiles', dir),
  );
  const compiled = builds.flatMap((objects) => filesUnder(path.join(objects, 'src'), ['.o']));
  // Every source that calls Node-API must be in one of them, or the check
  // below would pass over it.
  for (const source of callsBySource().keys()) {
    if (!source.endsWith('.cpp')) continue;
    const objects = builds.map((dir) => path.join(dir, `${source}.o`));
    assert.ok(objects.some((object) => compiled.includes(object)), `${source} is compiled into a fault build`);
  }
  for (const object of compiled) {
    const direct = undefinedSymbols(object).filter((name) => name.startsWith('napi_'));
    assert.deepEqual(direct, [], `${path.relative(paths.buildDir, object)} calls the host directly`);
  }
});

test('every Node-API function the shipped libraries import has a wrapper', () => {
  const list = wrapped();
  for (const library of [paths.shipped, paths.handover]) {
    const imported = undefinedSymbols(library, { dynamic: true }).filter((name) => name.startsWith('napi_'));
    assert.ok(imported.includes('napi_create_function'), `${library}: the import list was read`);
    assert.deepEqual(imported.filter((name) => !list.includes(name)), [], `${library}: imported but not wrapped`);
  }
});
