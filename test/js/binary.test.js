'use strict';

// The libraries users get, as the dynamic loader of an old distribution sees
// them: the main library and the hand-over library behind handoff(), each as
// built here (build/, what a source install makes) and as the prebuilt that
// `npm pack` puts in the tarball, when there is one. Read with readelf
// (binutils).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');
const elf = require('../../scripts/elf.js');

// `probe` fails one start and reports what the library threw.
const MISSING = "'exec-handoff-no-such-program'";
const main = {
  keys: ['execvp', 'doNotCloseOnExit'],
  probe: `native.execvp(${MISSING}, ['x'])`,
  thrown: { code: 'GenericFailure', message: 'execvp failed with code ENOENT: No such file or directory' },
};
const handover = {
  keys: ['handOver'],
  probe: `native.handOver(${MISSING}, ['x'], ['PATH=/nonexistent'], undefined, [])`,
  thrown: { code: 'ENOENT', message: 'execve failed with code ENOENT: No such file or directory' },
};
const libraries = [
  ['build', 'exec_handoff.node', main],
  ['prebuilds/linux-x64', 'exec-handoff.node', main],
  ['build', 'exec_handoff_handover.node', handover],
  ['prebuilds/linux-x64', 'exec-handoff-handover.node', handover],
].map(([dir, name, expected]) => ({ trace: `${dir}/${name}`, file: path.join(paths.root, dir, name), ...expected }));

for (const { trace, file, keys, probe, thrown } of libraries) {
  const skip = fs.existsSync(file) ? false : `${trace} is not there (npm pack makes the prebuilt)`;

  test(`${trace}: exports napi_register_module_v1 alone`, { skip }, () => {
    assert.deepEqual(elf.inspect(file).exports, ['napi_register_module_v1']);
  });

  test(`${trace}: needs nothing newer than glibc 2.28 and no C++ runtime`, { skip }, () => {
    const info = elf.inspect(file);
    // It calls the C library: a reading that finds no libc version at all
    // is a broken reading, not a portable library.
    assert.ok(
      info.versions.some((v) => v.file === 'libc.so.6' && v.name === 'GLIBC_2.2.5'),
      `libc.so.6 GLIBC_2.2.5 among ${JSON.stringify(info.versions)}`,
    );
    assert.deepEqual(elf.versionsAboveFloor(info.versions), []);
    assert.deepEqual(
      info.versions.filter((v) => !elf.ALLOWED_NEEDED.includes(v.file)),
      [],
      'versions required of libraries other than libc and the loader',
    );
    assert.ok(info.needed.includes('libc.so.6'), `NEEDED ${info.needed}`);
    assert.deepEqual(
      info.needed.filter((name) => !elf.ALLOWED_NEEDED.includes(name)),
      [],
      'NEEDED beyond libc and the loader (libstdc++ or libgcc_s would be here)',
    );
  });

  test(`${trace}: stripped, full RELRO, no text relocations, non-executable stack`, { skip }, () => {
    const info = elf.inspect(file);
    assert.equal(info.symbolTable, false, 'a .symtab section');
    assert.deepEqual(info.debugSections, []);
    assert.equal(info.relro, true, 'GNU_RELRO segment');
    assert.equal(info.bindNow, true, 'BIND_NOW');
    assert.equal(info.textRelocations, false, 'TEXTREL');
    assert.equal(info.stackFlags, 'RW', 'GNU_STACK flags');
  });

  test(`${trace}: loads in this Node and reaches the C library`, { skip }, () => {
    const result = runNode(`
      const native = require(${JSON.stringify(file)});
      let error;
      try { ${probe}; } catch (e) { error = e; }
      process.stdout.write(JSON.stringify({
        keys: Object.keys(native), code: error.code, message: error.message,
      }));
    `);
    assert.equal(result.stderr, '');
    assert.deepEqual(JSON.parse(result.stdout), { keys, ...thrown });
  });
}

// The same reading of a program that breaks every rule, so that the checks
// above are known to see what they look for.
test('the checks find a dynamic C++ runtime and a symbol table in the unit-test program', {
  skip: fs.existsSync(path.join(paths.root, 'build', 'unit_tests'))
    ? false
    : 'build/unit_tests is made by the test build',
}, () => {
  const info = elf.inspect(path.join(paths.root, 'build', 'unit_tests'));
  assert.ok(info.needed.includes('libstdc++.so.6'), `NEEDED ${info.needed}`);
  assert.ok(
    elf.versionsAboveFloor(info.versions).some((name) => name.startsWith('GLIBCXX_')),
    'GLIBCXX_ versions',
  );
  assert.equal(info.symbolTable, true);
  const found = elf.problems(info);
  assert.ok(found.some((p) => p.startsWith('needs shared libraries libstdc++.so.6')), found.join('\n'));
  assert.ok(found.includes('is not stripped'), found.join('\n'));
});
