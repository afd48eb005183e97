'use strict';

// The fault build can only fail a Node-API call that goes through the
// injector. These checks keep every call of the module on that road: in the
// sources, in the injector's list and the link options made from it, and in
// what the compiled objects and the shipped library actually import.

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

// Node-API functions the link of a fault variant reroutes to the injector.
function wrappedAtLink(target) {
  const link = fs.readFileSync(path.join(paths.buildDir, 'CMakeFiles', `${target}.dir`, 'link.txt'), 'utf8');
  return sorted([...link.matchAll(/-Wl,--wrap=(\S+)/g)].map((m) => m[1]));
}

function undefinedSymbols(file, { dynamic = false } = {}) {
  const args = [...(dynamic ? ['-D'] : []), '--undefined-only', '--format=posix', file];
  return execFileSync('nm', args, { encoding: 'utf8' })
    .split('\n')
    .map((line) => line.split(' ')[0])
    .filter((name) => name !== '');
}

test('the fault build reroutes at link time exactly the functions the injector wraps', () => {
  const list = wrapped();
  assert.ok(list.length > 0, 'napi_functions.def lists functions');
  assert.deepEqual(wrappedAtLink('exec_handoff_fault'), list);
  // A wrapper the link names but the injector lacks (or a __real_ it names
  // for a function the link does not wrap) would stay an import, and the
  // library would not load.
  const fault = undefinedSymbols(paths.fault, { dynamic: true });
  assert.deepEqual(fault.filter((name) => /^__(wrap|real)_/.test(name)), [], 'unresolved wrapper names');
  assert.deepEqual(list.filter((name) => !fault.includes(name)), [], 'wrapped but not imported from the host');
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

test('every Node-API function the objects of the fault build call is rerouted', () => {
  const objects = path.join(paths.buildDir, 'CMakeFiles', 'exec_handoff_fault.dir');
  const compiled = filesUnder(path.join(objects, 'src'), ['.o']);
  // Every source that calls Node-API must be among them, or the check below
  // would pass over it.
  for (const source of callsBySource().keys()) {
    if (!source.endsWith('.cpp')) continue;
    const object = path.join(objects, `${source}.o`);
    assert.ok(compiled.includes(object), `${source} is compiled into the fault build (${object})`);
  }
  const list = wrapped();
  for (const object of compiled) {
    const direct = undefinedSymbols(object).filter((name) => name.startsWith('napi_') && !list.includes(name));
    assert.deepEqual(direct, [], `${path.relative(objects, object)} calls the host past the injector`);
  }
});

test('every Node-API function the shipped library imports has a wrapper', () => {
  const imported = undefinedSymbols(paths.shipped, { dynamic: true })
    .filter((name) => name.startsWith('napi_'));
  assert.ok(imported.includes('napi_create_function'), 'the import list was read');
  const list = wrapped();
  assert.deepEqual(imported.filter((name) => !list.includes(name)), [], 'imported but not wrapped');
});
