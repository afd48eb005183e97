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
const { faultFunctions: wrapped } = require('./support/fault_functions.js');

const ENTRY = 'napi_register_module_v1';

function filesUnder(dir, suffixes) {
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && suffixes.some((suffix) => entry.name.endsWith(suffix)))
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name))
    .sort();
}

const sorted = (names) => [...new Set(names)].sort();


// The fault variants of the build tree (every target linked with the
// injector, as exec_handoff_fault_variant() makes them), each with the
// Node-API functions its link reroutes to the injector.
function faultVariants() {
  const targets = path.join(paths.buildDir, 'CMakeFiles');
  const variants = [];
  for (const dir of fs.readdirSync(targets).filter((name) => name.endsWith('.dir')).sort()) {
    const linkFile = path.join(targets, dir, 'link.txt');
    if (!fs.existsSync(linkFile)) continue;
    const link = fs.readFileSync(linkFile, 'utf8');
    if (!link.includes('test/fault/injector.cpp.o')) continue;
    variants.push({
      target: dir.slice(0, -'.dir'.length),
      objects: path.join(targets, dir),
      wrapped: sorted([...link.matchAll(/-Wl,--wrap=(\S+)/g)].map((m) => m[1])),
    });
  }
  return variants;
}

// The listed Node-API functions the compiled sources of a variant call.
function calledByObjects(objects) {
  const list = wrapped();
  const called = filesUnder(path.join(objects, 'src'), ['.o']).flatMap((object) => undefinedSymbols(object));
  return sorted(called.filter((name) => list.includes(name)));
}

function undefinedSymbols(file, { dynamic = false } = {}) {
  const args = [...(dynamic ? ['-D'] : []), '--undefined-only', '--format=posix', file];
  return execFileSync('nm', args, { encoding: 'utf8' })
    .split('\n')
    .map((line) => line.split(' ')[0])
    .filter((name) => name !== '');
}

test('each fault variant reroutes at link time exactly the functions the injector wraps', () => {
  const list = wrapped();
  assert.ok(list.length > 0, 'napi_functions.def lists functions');
  const variants = faultVariants();
  assert.ok(variants.some(({ target }) => target === 'exec_handoff_fault'), 'the module\'s fault variant is found');
  const unused = new Set(list);
  for (const { target, objects, wrapped: atLink } of variants) {
    assert.deepEqual(atLink, list, `${target}: --wrap options`);
    // A wrapper the link names but the injector lacks (or a __real_ it
    // names for a function the link does not wrap) would stay an import,
    // and the library would not load.
    const imports = undefinedSymbols(path.join(paths.buildDir, `${target}.node`), { dynamic: true });
    assert.deepEqual(imports.filter((name) => /^__(wrap|real)_/.test(name)), [], `${target}: unresolved wrapper names`);
    // A variant imports what its own sources call; the link drops the
    // wrappers of functions only another addon calls.
    const called = calledByObjects(objects);
    assert.deepEqual(called.filter((name) => !imports.includes(name)), [], `${target}: called but not imported from the host`);
    for (const name of called) unused.delete(name);
  }
  assert.deepEqual([...unused], [], 'wrapped but called by no fault variant');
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

test('every Node-API function the objects of the fault variants call is rerouted', () => {
  const list = wrapped();
  const compiledSources = new Set();
  for (const { target, objects } of faultVariants()) {
    for (const object of filesUnder(path.join(objects, 'src'), ['.o'])) {
      compiledSources.add(path.relative(objects, object).replace(/\.o$/, ''));
      const direct = undefinedSymbols(object).filter((name) => name.startsWith('napi_') && !list.includes(name));
      assert.deepEqual(direct, [], `${target}: ${path.relative(objects, object)} calls the host past the injector`);
    }
  }
  // Every source that calls Node-API is in some fault variant, or the check
  // above would have passed over it.
  for (const source of callsBySource().keys()) {
    if (source.endsWith('.cpp')) assert.ok(compiledSources.has(source), `${source} is compiled into a fault variant`);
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
