'use strict';

// The libraries users get, as the dynamic loader sees them: the main library
// and the hand-over library behind handoff(), those of the build tree under
// test and the prebuilts that `npm pack` puts in the tarball, when there are
// some. Read with readelf (binutils).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');
const elf = require('../../scripts/elf.js');
const { SUPPORTED, prebuiltName } = require('../../lib/load/platform.js');
const { LIBRARIES } = require('../../lib/load/loader.js');

// The build tree's shipped libraries (named by shipped-addons.json), checked
// against the floors of the way the tree was linked, and every prebuilt the
// pack step left in prebuilds/, against the prebuilt floors of its platform.
function buildTreeLibraries() {
  const list = path.join(paths.buildDir, 'shipped-addons.json');
  if (!fs.existsSync(list)) return [];
  const cache = fs.readFileSync(path.join(paths.buildDir, 'CMakeCache.txt'), 'utf8');
  const profile = /^EXEC_HANDOFF_PREBUILT:BOOL=ON$/m.test(cache) ? 'prebuilt' : 'source';
  return JSON.parse(fs.readFileSync(list, 'utf8')).map((name) => ({
    trace: `${path.relative(paths.root, paths.buildDir)}/${name} (${profile} link)`,
    file: path.join(paths.buildDir, name),
    profile,
    arch: process.arch,
    libc: 'glibc',
  }));
}

function prebuiltLibraries() {
  return SUPPORTED.flatMap((platform) => {
    const dir = path.join(paths.root, 'prebuilds', platform);
    if (!fs.existsSync(dir)) return [];
    const [, arch, libc = 'glibc'] = /^linux-([^-]+)(?:-(\w+))?$/.exec(platform);
    return fs
      .readdirSync(dir)
      .filter((name) => name.endsWith('.node'))
      .map((name) => ({
        trace: `prebuilds/${platform}/${name}`,
        file: path.join(dir, name),
        profile: 'prebuilt',
        arch,
        libc,
      }));
  });
}

// What each library exports, and a call that fails one start and reports
// what the library threw, by its name in the package.
const MISSING = "'exec-handoff-no-such-program'";
const LOADED = {
  'exec-handoff.node': {
    keys: ['execvp', 'doNotCloseOnExit'],
    probe: `native.execvp(${MISSING}, ['x'])`,
    outcome: { code: 'GenericFailure', message: 'execvp failed with code ENOENT: No such file or directory' },
  },
  'exec-handoff-handover.node': {
    keys: ['handover', 'mainThreadServes', 'postToMainThread', 'openMailbox', 'closeMailbox', 'postToMailbox', 'takeFromMailbox', 'exchangeMailboxState'],
    // A failed start is returned as a record, not thrown.
    probe: `native.handover(${MISSING}, ['x'], ['PATH=/nonexistent'], undefined, [], 0, 0, undefined, [], -1, [], [])`,
    outcome: { code: 'ENOENT', syscall: 'execve' },
  },
};

test('the build tree ships the libraries the loader looks for', () => {
  assert.deepEqual(
    buildTreeLibraries().map(({ file }) => prebuiltName(path.basename(file))).sort(),
    Object.values(LIBRARIES).map((library) => library.prebuilt).sort(),
  );
});

for (const { trace, file, profile, arch, libc } of [...buildTreeLibraries(), ...prebuiltLibraries()]) {
  const platform = elf.platformOf(arch, libc);

  test(`${trace}: a linux-${arch}${libc === 'musl' ? '-musl' : ''} library exporting napi_register_module_v1 alone`, () => {
    const info = elf.inspect(file);
    assert.equal(info.machine, platform.machine);
    assert.equal(info.data, platform.data, 'the byte order (EI_DATA)');
    assert.deepEqual(info.exports, ['napi_register_module_v1']);
  });

  if (libc === 'musl') {
    const libcSymbols = elf.muslSymbols(arch);
    test(`${trace}: needs musl's libc.so alone, no symbol version, nothing musl does not export`, {
      skip: libcSymbols ? false : `the musl toolchain for ${arch} is not built (node scripts/musl-toolchain.js ${arch})`,
    }, () => {
      const info = elf.inspect(file);
      assert.deepEqual(info.needed, ['libc.so']);
      assert.deepEqual(info.versions, []);
      // It calls into the C library: an import list without its calls is
      // a broken reading.
      assert.ok(info.imports.some(({ name }) => name === 'execve' || name === 'execvp'), JSON.stringify(info.imports));
      assert.deepEqual(elf.importsOutside(info, libcSymbols), []);
      assert.equal(info.symbolTable, false, 'a .symtab section');
      assert.deepEqual(info.debugSections, []);
      assert.deepEqual(elf.problems(info, { arch, libc, libcSymbols }), []);
    });
  } else if (profile === 'prebuilt') {
    test(`${trace}: needs nothing newer than glibc 2.28 and no C++ runtime`, () => {
      const info = elf.inspect(file);
      // It calls into libc: a reading that finds no libc version at all is a
      // broken reading, not a portable library.
      assert.ok(
        info.versions.some((v) => v.file === 'libc.so.6' && v.name === platform.glibcBase),
        `libc.so.6 ${platform.glibcBase} among ${JSON.stringify(info.versions)}`,
      );
      assert.deepEqual(elf.versionsAboveFloor(info.versions), []);
      assert.deepEqual(
        info.versions.filter((v) => !platform.allowedNeeded.includes(v.file)),
        [],
        'versions required of libraries other than libc and the loader',
      );
      assert.ok(info.needed.includes('libc.so.6'), `NEEDED ${info.needed}`);
      assert.deepEqual(
        info.needed.filter((name) => !platform.allowedNeeded.includes(name)),
        [],
        'NEEDED beyond libc and the loader (libstdc++ or libgcc_s would be here)',
      );
      assert.equal(info.symbolTable, false, 'a .symtab section');
      assert.deepEqual(info.debugSections, []);
    });
  } else {
    test(`${trace}: the C++ runtime it needs is here, linked dynamically`, () => {
      const info = elf.inspect(file);
      assert.ok(info.needed.includes('libstdc++.so.6'), `NEEDED ${info.needed}`);
      assert.deepEqual(elf.missingHere(file), []);
      assert.deepEqual(elf.problems(info, { profile, arch, file }), []);
    });
  }

  test(`${trace}: full RELRO, no text relocations, non-executable stack`, () => {
    const info = elf.inspect(file);
    assert.equal(info.relro, true, 'GNU_RELRO segment');
    assert.equal(info.bindNow, true, 'BIND_NOW');
    assert.equal(info.textRelocations, false, 'TEXTREL');
    assert.equal(info.stackFlags, 'RW', 'GNU_STACK flags');
  });

  const loaded = LOADED[prebuiltName(path.basename(file))];
  if (arch === process.arch && libc === 'glibc') {
    test(`${trace}: loads in this Node and reaches the C library`, () => {
      const result = runNode(`
        const native = require(${JSON.stringify(file)});
        let outcome;
        try { outcome = ${loaded.probe}; } catch (e) { outcome = e; }
        const { code, message, syscall } = outcome;
        process.stdout.write(JSON.stringify({ keys: Object.keys(native), code, message, syscall }));
      `);
      assert.equal(result.stderr, '');
      assert.deepEqual(JSON.parse(result.stdout), { keys: loaded.keys, ...loaded.outcome });
    });
  }
}

// The same reading of a program that breaks every rule, so that the checks
// above are known to see what they look for.
test('the checks find a dynamic C++ runtime and a symbol table in the unit-test program', {
  skip: fs.existsSync(path.join(paths.buildDir, 'unit_tests'))
    ? false
    : 'unit_tests is made by the test build',
}, () => {
  const info = elf.inspect(path.join(paths.buildDir, 'unit_tests'));
  assert.ok(info.needed.includes('libstdc++.so.6'), `NEEDED ${info.needed}`);
  assert.ok(
    elf.versionsAboveFloor(info.versions).some((name) => name.startsWith('GLIBCXX_')),
    'GLIBCXX_ versions',
  );
  assert.equal(info.symbolTable, true);
  const found = elf.problems(info);
  // A sanitizer build names its runtimes first.
  assert.ok(
    found.some((p) => p.startsWith('needs shared libraries ') && p.split(/[ ,]+/).includes('libstdc++.so.6')),
    found.join('\n'),
  );
  assert.ok(found.includes('is not stripped'), found.join('\n'));
  assert.ok(found.some((p) => p.startsWith('exports [')), found.join('\n'));
  assert.deepEqual(
    elf.problems(info, { arch: process.arch === 'x64' ? 'arm64' : 'x64' }).filter((p) => p.startsWith('is built for')),
    [`is built for ${info.machine}, not ${elf.PLATFORMS[process.arch === 'x64' ? 'arm64' : 'x64'].machine}`],
  );
});

// The main library as linked for glibc, read with musl's floors: its glibc
// versions, libc.so.6, and the context calls of its stack runner, which musl
// declares and does not define (a musl build that used them would load with
// "swapcontext: symbol not found").
test('the musl checks find glibc versions, libc.so.6 and what musl lacks in a glibc library', {
  skip: elf.muslSymbols(process.arch) ? false : `the musl toolchain for ${process.arch} is not built`,
}, () => {
  const libcSymbols = elf.muslSymbols(process.arch);
  for (const name of ['execvp', 'execve', 'fcntl', 'strerror']) assert.ok(libcSymbols.has(name), name);
  const info = elf.inspect(path.join(paths.buildDir, 'exec_handoff.node'));
  const outside = elf.importsOutside(info, libcSymbols);
  assert.deepEqual(outside.filter((name) => /context$/.test(name)).sort(), ['getcontext', 'makecontext', 'swapcontext']);
  const found = elf.problems(info, { arch: process.arch, libc: 'musl', libcSymbols });
  assert.ok(found.some((p) => p.startsWith('needs symbol versions, which musl has none of: ') && p.includes('GLIBC_')), found.join('\n'));
  assert.ok(found.some((p) => p.startsWith('needs shared libraries ') && p.split(/[ ,]+/).includes('libc.so.6')), found.join('\n'));
  assert.ok(found.some((p) => p.startsWith("imports what musl's libc.so does not export: ") && p.includes('swapcontext')), found.join('\n'));
});

// A library whose own dependency has gone since it was linked: the source
// floors must see what the loader would refuse.
test('the source-build check finds a needed library this machine lacks', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-elf-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // The compiler is not what a sanitizer run checks: it runs without the
  // preloaded sanitizer runtimes.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const compile = (args) => {
    const result = spawnSync('g++', args, { cwd: dir, encoding: 'utf8', env });
    assert.equal(result.status, 0, result.stderr);
  };
  fs.writeFileSync(path.join(dir, 'gone.cpp'), 'int gone() { return 1; }\n');
  fs.writeFileSync(path.join(dir, 'user.cpp'), 'int gone(); int use() { return gone(); }\n');
  compile(['-shared', '-fPIC', '-o', 'libgone.so', 'gone.cpp']);
  compile(['-shared', '-fPIC', '-o', 'user.so', 'user.cpp', `-L${dir}`, '-lgone']);
  const user = path.join(dir, 'user.so');
  fs.rmSync(path.join(dir, 'libgone.so'));
  assert.deepEqual(elf.missingHere(user), ['libgone.so => not found']);
  assert.ok(
    elf.problems(elf.inspect(user), { profile: 'source', file: user }).includes(
      'needs what this machine lacks: libgone.so => not found',
    ),
  );
});
