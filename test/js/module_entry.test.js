'use strict';

// Loading the module: what the package entries give, the order of the
// exports whatever the link order, and what a repeated module entry does.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');

const EXPORTS = ['execvp', 'doNotCloseOnExit'];

function assertExports(exports, trace) {
  assert.deepEqual(Reflect.ownKeys(exports), EXPORTS, trace);
  assert.deepEqual(Object.keys(exports), EXPORTS, trace);
  for (const name of EXPORTS) {
    assert.equal(typeof exports[name], 'function', `${trace}: ${name}`);
    assert.equal(exports[name].name, name, `${trace}: ${name}.name`);
  }
}

// A fresh module object, so that every call reaches the module entry again.
function dlopenInto(file, given) {
  const module = { exports: given };
  process.dlopen(module, file);
  return module;
}

test('the package entry is the native exports object itself', () => {
  const byName = require('exec-handoff');
  assert.equal(require(paths.packageEntry), byName);
  assertExports(byName, 'require("exec-handoff")');
  const native = Object.values(require.cache).filter(
    (module) => module.filename.endsWith('.node') && module.exports === byName,
  );
  assert.equal(native.length, 1, 'exactly one loaded native module owns the object');
});

test("each ES module entry gives the CommonJS entry's functions as named exports and its object as the default", async () => {
  for (const [specifier, names] of [['exec-handoff', EXPORTS], ['exec-handoff/handoff', ['handoff', 'strategy']]]) {
    const cjs = require(specifier);
    const esm = await import(specifier);
    assert.deepEqual(Object.keys(esm).sort(), [...names, 'default'].sort(), specifier);
    for (const name of names) assert.equal(esm[name], cjs[name], `${specifier}: ${name}`);
    assert.equal(esm.default, cjs, `${specifier}: default`);
  }
});

test('each library sets its two functions in table order on the object it is given', () => {
  const libraries = [
    { trace: 'shipped', file: paths.shipped },
    { trace: 'sources linked in reverse order', file: paths.reversedOrder },
  ];
  for (const { trace, file } of libraries) {
    const given = {};
    const module = dlopenInto(file, given);
    assert.equal(module.exports, given, `${trace}: the entry returns exports`);
    assertExports(given, trace);

    // Properties already there stay, and the new ones come after them.
    const seeded = { before: 1 };
    assert.equal(dlopenInto(file, seeded).exports, seeded, `${trace}: seeded`);
    assert.deepEqual(Reflect.ownKeys(seeded), ['before', ...EXPORTS], `${trace}: seeded`);
    assert.equal(seeded.before, 1, `${trace}: seeded`);
  }
});

test('a second load with the module cache bypassed sets two new working functions', () => {
  const first = require(paths.shipped);
  delete require.cache[paths.shipped];
  const second = require(paths.shipped);
  assert.notEqual(second, first);
  assertExports(second, 'second load');
  for (const name of EXPORTS) {
    assert.notEqual(second[name], first[name], name);
  }
  // Both generations stay callable: they share one native callback.
  for (const [trace, exports] of [['first', first], ['second', second]]) {
    assert.throws(() => exports.doNotCloseOnExit(-1), {
      code: 'GenericFailure',
      message: 'fcntl failed with code EBADF: Bad file number',
    }, trace);
  }
});

test('the exports are own data properties: nothing on the prototype chain runs', () => {
  // Each row changes Object.prototype in a fresh process, then loads the
  // library onto a plain object.
  const rows = [
    {
      trace: 'setters that would capture the functions',
      setup: `for (const name of ${JSON.stringify(EXPORTS)}) {
        Object.defineProperty(Object.prototype, name, { set(value) { captured.push(name); }, configurable: true });
      }`,
    },
    {
      trace: 'a setter that throws',
      setup: `Object.defineProperty(Object.prototype, 'execvp', { set() { captured.push('execvp'); throw new Error('trap'); } });`,
    },
    {
      trace: 'a read-only inherited property, which would refuse an assignment',
      setup: `Object.defineProperty(Object.prototype, 'doNotCloseOnExit', { value: 1, writable: false });`,
    },
  ];
  for (const { trace, setup } of rows) {
    const result = runNode(`
      const captured = [];
      ${setup}
      const exports = {};
      process.dlopen({ exports }, paths.shipped);
      const descriptors = Object.fromEntries(Reflect.ownKeys(exports).map((key) => {
        const { value, ...attributes } = Object.getOwnPropertyDescriptor(exports, key);
        return [key, { ...attributes, type: typeof value, name: value.name }];
      }));
      exports.execvp = 'reassigned';
      process.stdout.write(JSON.stringify({
        captured, keys: Object.keys(exports), descriptors, reassigned: exports.execvp,
      }));
    `);
    assert.equal(result.stderr, '', `${trace}: stderr`);
    assert.equal(result.status, 0, `${trace}: status`);
    const attributes = (name) => ({ writable: true, enumerable: true, configurable: true, type: 'function', name });
    assert.deepEqual(JSON.parse(result.stdout), {
      captured: [],
      keys: EXPORTS,
      descriptors: Object.fromEntries(EXPORTS.map((name) => [name, attributes(name)])),
      reassigned: 'reassigned',
    }, trace);
  }
});
