'use strict';

// The package as it lies in a user's node_modules: the loader
// (lib/load/loader.js, behind index.js and lib/relay/handover.js) and the install
// step (scripts/install.js), laid out afresh in a temporary directory for
// each case with both native libraries, a damaged or foreign file, or
// nothing in each place. Which library is loaded, and what a user reads
// when none can be; and the build's own rule that a compiler warning fails
// only the team's builds.

const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');
const { underSanitizers } = require('./support/sanitizers.js');

const LIBRARY = path.join(paths.root, 'build', 'exec_handoff.node');
const HANDOVER_LIBRARY = path.join(paths.root, 'build', 'exec_handoff_handover.node');
const PACKAGE_FILES = [
  'index.js',
  'lib/relay/handover.js',
  'lib/load/diagnosis.js',
  'lib/load/loader.js',
  'lib/load/platform.js',
  'lib/load/unavailable.js',
  'lib/errors/feature_unavailable.js',
  'scripts/install.js',
];
// The advice names the install step of the package in `dir`.
const howToBuild = (dir) =>
  'To build it from source (g++ 12 or later, CMake 3.20 or later and make), run ' +
  `\`npm_config_build_from_source=true node ${path.join(dir, 'scripts', 'install.js')}\`, ` +
  'which works with install scripts blocked too.';
const REINSTALL =
  'The package is damaged or was copied from another machine: install it again ' +
  '(`npm ci`, or remove node_modules/exec-handoff and run `npm install`).';
const rebuild = (dir, prebuiltFor) =>
  `The library in ${path.join(dir, 'build')} was built from source: build it again. ${howToBuild(dir)}` +
  (prebuiltFor ? ` Or remove ${path.join(dir, 'build')} to use the prebuilt library for ${prebuiltFor}.` : '');
const HOST = `${process.platform}-${process.arch}`;

// A package directory holding the loader, the install step and, as asked,
// the real libraries (the main one and the hand-over one beside it), bytes
// made from them (a function of the library's content), other bytes, or
// nothing at each place.
function layout(t, { build, prebuilt, platform = HOST, prefix = 'exec-handoff-package-', omit = [] }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const file of PACKAGE_FILES.filter((name) => !omit.includes(name))) {
    fs.mkdirSync(path.join(dir, path.dirname(file)), { recursive: true });
    fs.copyFileSync(path.join(paths.root, file), path.join(dir, file));
  }
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'exec-handoff', version: '0.0.0' }));
  const places = {
    build: path.join(dir, 'build', 'exec_handoff.node'),
    prebuilt: path.join(dir, 'prebuilds', platform, 'exec-handoff.node'),
  };
  const handover = {
    build: path.join(dir, 'build', 'exec_handoff_handover.node'),
    prebuilt: path.join(dir, 'prebuilds', platform, 'exec-handoff-handover.node'),
  };
  for (const [place, content] of Object.entries({ build, prebuilt })) {
    if (content === undefined) continue;
    fs.mkdirSync(path.dirname(places[place]), { recursive: true });
    for (const [from, to] of [[LIBRARY, places[place]], [HANDOVER_LIBRARY, handover[place]]]) {
      if (content === 'library') fs.copyFileSync(from, to);
      else if (typeof content === 'function') fs.writeFileSync(to, content(fs.readFileSync(from)));
      else fs.writeFileSync(to, content);
    }
  }
  return { dir, ...places, handover };
}

// Loads the package's loader in a fresh Node and reports what it gave.
function load(dir, prelude = '', entry = 'index.js', args = []) {
  const result = runNode(`
    ${prelude}
    try {
      const native = require(${JSON.stringify(path.join(dir, entry))});
      const file = Object.keys(require.cache).find((f) => f.endsWith('.node'));
      process.stdout.write(JSON.stringify({ keys: Object.keys(native), file }));
    } catch (error) {
      process.stdout.write(JSON.stringify({
        code: error.code, message: error.message, cause: error.cause && error.cause.code,
      }));
    }
  `, { args });
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0, 'the process survived the load');
  return JSON.parse(result.stdout);
}

// Runs the package's install step as npm would, not asked to build. Another
// runtime than this Node is not what a sanitizer run checks: it runs
// without the preloaded sanitizer runtimes.
function install(dir, { prelude = '', command = process.execPath } = {}) {
  const script = `${prelude} require(${JSON.stringify(path.join(dir, 'scripts', 'install.js'))});`;
  const env = { ...process.env, npm_config_build_from_source: '' };
  if (command !== process.execPath) delete env.LD_PRELOAD;
  const result = spawnSync(command, ['-e', script], { encoding: 'utf8', env, timeout: 60_000 });
  if (result.error) throw result.error;
  return result;
}

function pretend(platform, arch) {
  return `
    Object.defineProperty(process, 'platform', { value: ${JSON.stringify(platform)} });
    Object.defineProperty(process, 'arch', { value: ${JSON.stringify(arch)} });
  `;
}

const OTHER_ARCH = process.arch === 'x64' ? 'arm64' : 'x64';
const ELF_MACHINE = { x64: 62, arm64: 183 };
const MACHINE_NAME = { x64: 'x86-64 (x64)', arm64: 'AArch64 (arm64)' };

// The library's bytes with its e_machine set to another processor's.
const forOtherMachine = (bytes) => {
  const copy = Buffer.from(bytes);
  copy.writeUInt16LE(ELF_MACHINE[OTHER_ARCH], 18);
  return copy;
};
// The library's bytes needing a shared library that no system has.
const needingMissingLibrary = (bytes) => {
  const copy = Buffer.from(bytes);
  copy.write('libq', copy.indexOf('libc.so.6\0'));
  return copy;
};

test('the loader takes the first library that exists: a build from source, then the prebuilt', (t) => {
  const rows = [
    { trace: 'prebuilt alone', build: undefined, prebuilt: 'library', loaded: 'prebuilt' },
    { trace: 'build alone', build: 'library', prebuilt: undefined, loaded: 'build' },
    { trace: 'both; the prebuilt would not load', build: 'library', prebuilt: 'not a library', loaded: 'build' },
  ];
  for (const { trace, build, prebuilt, loaded } of rows) {
    const places = layout(t, { build, prebuilt });
    assert.deepEqual(
      load(places.dir),
      { keys: ['execvp', 'doNotCloseOnExit'], file: places[loaded] },
      trace,
    );
    assert.deepEqual(
      load(places.dir, '', 'lib/relay/handover.js'),
      { keys: ['handover', 'mainThreadServes', 'postToMainThread', 'openMailbox', 'closeMailbox', 'postToMailbox', 'takeFromMailbox', 'exchangeMailboxState'], file: places.handover[loaded] },
      `${trace}: hand-over library`,
    );
  }
});

test('a missing library is an error that says what was looked for', (t) => {
  const none = layout(t, {});
  for (const [loader, noun, files] of [
    ['index.js', 'the native library', none],
    ['lib/relay/handover.js', 'the native hand-over library', none.handover],
  ]) {
    assert.deepEqual(load(none.dir, '', loader), {
      code: 'ERR_EXEC_HANDOFF_LOAD',
      message:
        `exec-handoff: ${noun} is missing. Looked for, in order:\n` +
        `  ${files.build}: not found\n` +
        `  ${files.prebuilt}: not found\n` +
        howToBuild(none.dir),
    });
  }
});

// A library cut short made Node die of SIGBUS at the load, one for another
// machine gave glibc's "cannot open shared object file": the headers are
// read first. The file that fails is reported as it is; the other is not
// tried behind the user's back.
test('a library that is cut short, for another machine or refused by the dynamic loader is named with the reason and the remedy', (t) => {
  const size = fs.statSync(LIBRARY).size;
  const rows = [
    {
      trace: 'not an ELF file',
      prebuilt: 'not a library',
      reason: 'it is not an ELF file (it does not begin with the ELF magic number)',
      advice: () => REINSTALL,
    },
    ...[1000, Math.floor(size / 2)].map((cut) => ({
      trace: `cut to ${cut} bytes`,
      prebuilt: (bytes) => bytes.subarray(0, cut),
      // The linker writes the section header table last.
      reason: `it is cut short: its section header table ends at byte ${size}, and the file has ${cut} bytes`,
      advice: () => REINSTALL,
    })),
    {
      trace: `a build for ${OTHER_ARCH} in build/, a working prebuilt`,
      build: forOtherMachine,
      prebuilt: 'library',
      reason: `it is built for ${MACHINE_NAME[OTHER_ARCH]}, and this machine is ${MACHINE_NAME[process.arch]}`,
      advice: (dir) => rebuild(dir, HOST),
    },
    {
      trace: 'a prebuilt that needs what the system lacks',
      prebuilt: needingMissingLibrary,
      reason: 'libq.so.6: cannot open shared object file: No such file or directory',
      cause: 'ERR_DLOPEN_FAILED',
      advice: (dir) => `The prebuilt library for ${HOST} needs glibc 2.28 or later. ${howToBuild(dir)}`,
    },
    {
      trace: 'a build from source that needs what the system lacks, no prebuilt',
      build: needingMissingLibrary,
      reason: 'libq.so.6: cannot open shared object file: No such file or directory',
      cause: 'ERR_DLOPEN_FAILED',
      advice: (dir) => rebuild(dir),
    },
  ];
  for (const { trace, build, prebuilt, reason, cause, advice } of rows) {
    const places = layout(t, { build, prebuilt });
    const broken = build === undefined ? places.prebuilt : places.build;
    const outcome = load(places.dir);
    assert.deepEqual(outcome, {
      code: 'ERR_EXEC_HANDOFF_LOAD',
      ...(cause === undefined ? {} : { cause }),
      message:
        `exec-handoff: the native library ${cause ? 'did not load' : 'cannot be loaded'}. Looked for, in order:\n` +
        (broken === places.build
          ? `  ${places.build}: found, but ${reason}\n  ${places.prebuilt}: not tried\n`
          : `  ${places.build}: not found\n  ${places.prebuilt}: found, but ${reason}\n`) +
        advice(places.dir),
    }, trace);
  }
});

test('the advice to build names the install step as one word to the shell, wherever the package lies', (t) => {
  const places = layout(t, { prefix: "exec-handoff package's copy " });
  const { message } = load(places.dir);
  const command = /`npm_config_build_from_source=true node (.+)`, which works/.exec(message);
  assert.ok(command, message);
  // The shell splits and unquotes the printed word; it must come back as
  // the one path of the install step.
  const shell = spawnSync('sh', ['-c', `for word in ${command[1]}; do printf '%s\\n' "$word"; done`], {
    encoding: 'utf8',
  });
  assert.equal(shell.stderr, '');
  assert.equal(shell.stdout, `${path.join(places.dir, 'scripts', 'install.js')}\n`);
});

// An executable as the kernel sees one: an ELF header for this machine and,
// if given, the program interpreter it names (PT_INTERP), nothing else.
function executable(dir, name, interpreter) {
  const text = interpreter === undefined ? Buffer.alloc(0) : Buffer.from(`${interpreter}\0`, 'latin1');
  const file = Buffer.alloc(64 + 56 + text.length);
  Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1]).copy(file);
  file.writeUInt16LE(2, 16); // ET_EXEC
  file.writeUInt16LE(ELF_MACHINE[process.arch], 18);
  file.writeUInt32LE(1, 20);
  file.writeBigUInt64LE(64n, 32); // e_phoff
  file.writeUInt16LE(64, 52);
  file.writeUInt16LE(56, 54);
  file.writeUInt16LE(interpreter === undefined ? 0 : 1, 56);
  file.writeUInt32LE(3, 64); // PT_INTERP
  file.writeBigUInt64LE(120n, 64 + 8);
  file.writeBigUInt64LE(BigInt(text.length), 64 + 32);
  text.copy(file, 120);
  const where = path.join(dir, name);
  fs.writeFileSync(where, file, { mode: 0o755 });
  return where;
}

// The C library is the one whose loader the running executable names, not
// one whose loader is installed: a glibc system may have musl's as well.
test('the prebuilt chosen is the one for the program interpreter of the running executable', (t) => {
  const fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-executables-'));
  t.after(() => fs.rmSync(fixtures, { recursive: true, force: true }));
  const muslArch = { x64: 'x86_64', arm64: 'aarch64' }[process.arch];
  const glibcLoader = { x64: '/lib64/ld-linux-x86-64.so.2', arm64: '/lib/ld-linux-aarch64.so.1' }[process.arch];
  const stubReport = (header) => `process.report.getReport = () => ({ header: ${JSON.stringify(header)} });`;
  const rows = [
    { trace: 'this runtime', execPath: process.execPath, platform: HOST },
    { trace: 'musl', execPath: executable(fixtures, 'musl', `/lib/ld-musl-${muslArch}.so.1`), platform: `${HOST}-musl` },
    { trace: 'glibc', execPath: executable(fixtures, 'glibc', glibcLoader), platform: HOST },
    { trace: 'static, no interpreter', execPath: executable(fixtures, 'static', undefined), platform: HOST },
    // Node's permission model can deny the read: its report tells then.
    {
      trace: 'unreadable, glibc in the report',
      execPath: path.join(fixtures, 'unreadable'),
      report: { glibcVersionRuntime: '2.36' },
      platform: HOST,
    },
    { trace: 'unreadable, no glibc in the report', execPath: path.join(fixtures, 'unreadable'), report: {}, platform: `${HOST}-musl` },
  ];
  for (const { trace, execPath, report, platform } of rows) {
    const places = layout(t, { prebuilt: 'library', platform });
    const prelude =
      `Object.defineProperty(process, 'execPath', { value: ${JSON.stringify(execPath)} });` +
      (report === undefined ? '' : stubReport(report));
    assert.deepEqual(load(places.dir, prelude), { keys: ['execvp', 'doNotCloseOnExit'], file: places.prebuilt }, trace);
  }

  // What a musl prebuilt that does not load needs is musl's.
  const refused = layout(t, { prebuilt: needingMissingLibrary, platform: `${HOST}-musl` });
  const musl = `Object.defineProperty(process, 'execPath', { value: ${JSON.stringify(rows[1].execPath)} });`;
  assert.equal(
    load(refused.dir, musl).message.split('\n').at(-1),
    `The prebuilt library for ${HOST}-musl needs musl 1.2 or later. ${howToBuild(refused.dir)}`,
  );

  // The install step loads through the same choice, in a child of the same
  // runtime, so only the real executable can stand for itself here; under
  // another it can only be seen to find no prebuilt of its own.
  const places = layout(t, { prebuilt: 'library' });
  const result = install(places.dir);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  const onMusl = install(places.dir, { prelude: musl });
  assert.equal(
    onMusl.stderr.split('\n')[0],
    `exec-handoff: this copy of the package has no prebuilt library for ${HOST}-musl; building from source.`,
  );
  assert.notEqual(onMusl.status, 0);

  // Another processor's directory is taken on that processor: its library
  // is then for this one, and its headers say so.
  const other = layout(t, { prebuilt: 'library', platform: `linux-${OTHER_ARCH}` });
  const outcome = load(other.dir, pretend('linux', OTHER_ARCH));
  assert.equal(
    outcome.message.split('\n')[2],
    `  ${other.prebuilt}: found, but it is built for ${MACHINE_NAME[process.arch]}, and this machine is ${MACHINE_NAME[OTHER_ARCH]}`,
  );
});

// The flag that turns on Node's permission model in the running Node, if it
// has one: --permission from Node 22, --experimental-permission in 20 and 21.
function permissionFlag() {
  const major = Number(process.versions.node.split('.')[0]);
  if (major >= 22) return '--permission';
  if (major >= 20) return '--experimental-permission';
  return undefined;
}

test('a Node that refuses addons gets advice on its options, not a rebuild', (t) => {
  const places = layout(t, { prebuilt: 'library' });
  const rows = [
    {
      trace: 'with --no-addons',
      args: ['--no-addons'],
      advice: 'Node runs with --no-addons (given on the command line or in NODE_OPTIONS), ' +
        'which loads no addon: run it without that option.',
    },
  ];
  const permission = permissionFlag();
  if (permission === undefined) {
    t.diagnostic(`Node ${process.version} has no permission model: only --no-addons is tried`);
  } else {
    const flags = [permission, '--allow-fs-read=*', '--no-warnings'];
    rows.push(
      {
        trace: `with ${permission} and no --allow-addons`,
        args: flags,
        advice: 'Node runs with the permission model (--permission, or --experimental-permission in Node 20), ' +
          'which loads no addon unless it is also given --allow-addons.',
      },
      { trace: `with ${permission} and --allow-addons`, args: [...flags, '--allow-addons'] },
    );
  }
  for (const { trace, args, advice } of rows) {
    const outcome = load(places.dir, '', 'index.js', args);
    if (advice === undefined) {
      assert.deepEqual(outcome, { keys: ['execvp', 'doNotCloseOnExit'], file: places.prebuilt }, trace);
      // Allowed addons are allowed everything: the permission model does not
      // see an exec, though child processes are not allowed.
      const exec = runNode(`
        const { execvp, doNotCloseOnExit } = require(${JSON.stringify(places.dir)});
        doNotCloseOnExit(1);
        execvp('sh', ['sh', '-c', 'echo started without --allow-child-process']);
      `, { args });
      assert.equal(exec.stdout, 'started without --allow-child-process\n', `${trace}: ${exec.stderr}`);
      continue;
    }
    assert.deepEqual(outcome, {
      code: 'ERR_EXEC_HANDOFF_LOAD',
      cause: 'ERR_DLOPEN_DISABLED',
      message:
        'exec-handoff: the native library did not load. Looked for, in order:\n' +
        `  ${places.build}: not found\n` +
        `  ${places.prebuilt}: found, but Cannot load native addon because loading addons is disabled.\n` +
        advice,
    }, trace);
  }
});


test('on another system the entry loads no library and the install step does nothing, quietly; on another Linux processor they offer a build from source', (t) => {
  const places = layout(t, { prebuilt: 'library' });
  for (const [platform, arch] of [['darwin', 'arm64'], ['win32', 'x64']]) {
    const pretending = pretend(platform, arch);
    // The entry loads no library there: its two functions say where to turn.
    assert.deepEqual(load(places.dir, pretending), { keys: ['execvp', 'doNotCloseOnExit'] }, `${platform}-${arch}: entry`);
    // handoff() needs no library there: the step succeeds, says nothing
    // and builds nothing, whatever the layout holds.
    const result = install(places.dir, { prelude: pretending });
    assert.equal(result.status, 0, `${platform}-${arch}: install status`);
    assert.equal(result.stderr + result.stdout, '', `${platform}-${arch}: install output`);
    assert.equal(fs.existsSync(path.join(places.dir, 'build')), false, `${platform}-${arch}: nothing built`);
  }
  for (const arch of ['riscv64', 'ia32']) {
    const pretending = pretend('linux', arch);
    assert.deepEqual(load(places.dir, pretending), {
      code: 'ERR_EXEC_HANDOFF_LOAD',
      message:
        'exec-handoff: the native library is missing. Looked for, in order:\n' +
        `  ${places.build}: not found\n` +
        `  ${path.join(places.dir, 'prebuilds', `linux-${arch}`, 'exec-handoff.node')}: not shipped\n` +
        `There is no prebuilt library for linux-${arch} (only for linux-x64, linux-arm64, linux-arm, linux-ppc64, ` +
        `linux-s390x, linux-x64-musl, linux-arm64-musl); a build from source may work on this processor. ` +
        howToBuild(places.dir),
    }, `linux-${arch}: loader`);
    // The layout has no build script: the attempt is what is under test.
    const result = install(places.dir, { prelude: pretending });
    const lines = result.stderr.split('\n');
    assert.equal(
      lines[0],
      `exec-handoff: there is no prebuilt library for linux-${arch}; building from source, which may work on this processor.`,
      `linux-${arch}: install`,
    );
    assert.match(result.stderr, /exec-handoff: the build from source failed\. .*Alpine: apk add g\+\+ cmake make/);
    assert.notEqual(result.status, 0);
  }
});

test('the install step builds nothing when the prebuilt loads, and records the files that loaded', (t) => {
  const places = layout(t, { prebuilt: 'library' });
  const result = install(places.dir);
  assert.equal(result.stderr, '');
  assert.equal(result.stdout, '');
  assert.equal(result.status, 0);
  // Nothing in build/, whose presence means a build from source.
  assert.deepEqual(fs.readdirSync(places.dir).sort(), ['index.js', 'lib', 'loaded.json', 'package.json', 'prebuilds', 'scripts']);
  const record = JSON.parse(fs.readFileSync(path.join(places.dir, 'loaded.json'), 'utf8'));
  assert.deepEqual(
    Object.fromEntries(Object.entries(record.libraries).map(([which, { file }]) => [which, file])),
    { main: path.relative(places.dir, places.prebuilt), handover: path.relative(places.dir, places.handover.prebuilt) },
  );
  assert.equal(record.platform, HOST);
});

// Loads the package as load() does, and tells whether the careful way (the
// ELF headers read, lib/load/diagnosis.js) was taken.
function loadNoting(dir, args = []) {
  const result = runNode(`
    let outcome;
    try {
      const native = require(${JSON.stringify(dir)});
      outcome = { keys: Object.keys(native), file: Object.keys(require.cache).find((f) => f.endsWith('.node')) };
    } catch (error) {
      outcome = { code: error.code, message: error.message };
    }
    const careful = Object.keys(require.cache).some((f) => f.endsWith('diagnosis.js') || f.endsWith('platform.js'));
    process.stdout.write(JSON.stringify({ ...outcome, careful }));
  `, { args });
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0, 'the process survived the load');
  return JSON.parse(result.stdout);
}

// What the install step recorded is loaded with no ELF header read; a file
// that is no longer the one recorded, a runtime of another C library, or a
// load that fails all the same go the careful way, with its words.
test('the library the install step recorded is loaded straight away, and anything else the careful way', (t) => {
  const size = fs.statSync(LIBRARY).size;
  const edit = (change) => (places) => {
    const file = path.join(places.dir, 'loaded.json');
    fs.writeFileSync(file, JSON.stringify(change(JSON.parse(fs.readFileSync(file, 'utf8')))));
  };
  const rows = [
    { trace: 'as recorded', careful: false, loaded: 'prebuilt' },
    {
      trace: 'recorded by another executable of the same C library',
      after: edit((record) => ({ ...record, runtime: 'another' })),
      careful: false,
      loaded: 'prebuilt',
    },
    {
      trace: 'recorded by an executable of another C library',
      after: edit((record) => ({ ...record, runtime: 'another', platform: `${HOST}-musl` })),
      careful: true,
      loaded: 'prebuilt',
    },
    {
      trace: 'recorded for another processor',
      after: edit((record) => ({ ...record, arch: OTHER_ARCH })),
      careful: true,
      loaded: 'prebuilt',
    },
    {
      trace: 'a build from source made since',
      after: (places) => {
        fs.mkdirSync(path.dirname(places.build), { recursive: true });
        fs.copyFileSync(LIBRARY, places.build);
      },
      careful: true,
      loaded: 'build',
    },
    {
      trace: 'cut short since',
      after: (places) => fs.truncateSync(places.prebuilt, 1000),
      careful: true,
      message: (places) =>
        'exec-handoff: the native library cannot be loaded. Looked for, in order:\n' +
        `  ${places.build}: not found\n` +
        `  ${places.prebuilt}: found, but it is cut short: its section header table ends at byte ${size}, ` +
        `and the file has 1000 bytes\n${REINSTALL}`,
    },
    {
      // The same size, written in place: only the change time tells.
      trace: 'rewritten since for another machine',
      after: (places) => fs.writeFileSync(places.prebuilt, forOtherMachine(fs.readFileSync(places.prebuilt))),
      careful: true,
      message: (places) =>
        'exec-handoff: the native library cannot be loaded. Looked for, in order:\n' +
        `  ${places.build}: not found\n` +
        `  ${places.prebuilt}: found, but it is built for ${MACHINE_NAME[OTHER_ARCH]}, and this machine is ` +
        `${MACHINE_NAME[process.arch]}\n${REINSTALL}`,
    },
    {
      trace: 'as recorded, in a Node that refuses addons',
      args: ['--no-addons'],
      careful: true,
      message: (places) =>
        'exec-handoff: the native library did not load. Looked for, in order:\n' +
        `  ${places.build}: not found\n` +
        `  ${places.prebuilt}: found, but Cannot load native addon because loading addons is disabled.\n` +
        'Node runs with --no-addons (given on the command line or in NODE_OPTIONS), ' +
        'which loads no addon: run it without that option.',
    },
  ];
  for (const { trace, after, args, careful, loaded, message } of rows) {
    const places = layout(t, { prebuilt: 'library' });
    const installed = install(places.dir);
    assert.equal(installed.status, 0, `${trace}: ${installed.stderr}`);
    after?.(places);
    const expected =
      message === undefined
        ? { keys: ['execvp', 'doNotCloseOnExit'], file: places[loaded], careful }
        : { code: 'ERR_EXEC_HANDOFF_LOAD', message: message(places), careful };
    assert.deepEqual(loadNoting(places.dir, args), expected, trace);
  }
});

// A shared library whose constructor raises SIGBUS, as a library cut short
// did before its headers were checked: compiled for the runtime's machine.
function crashingLibrary(dir) {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const native = spawnSync('g++', ['-dumpmachine'], { encoding: 'utf8', env }).stdout.startsWith(
    { x64: 'x86_64', arm64: 'aarch64' }[process.arch],
  );
  const source = path.join(dir, 'crash.cpp');
  fs.writeFileSync(source, '#include <csignal>\n__attribute__((constructor)) static void crash() { std::raise(SIGBUS); }\n');
  const output = path.join(dir, 'crash.node');
  const compile = spawnSync(native ? 'g++' : 'aarch64-linux-gnu-g++-12', ['-shared', '-fPIC', '-o', output, source], {
    encoding: 'utf8',
    env,
  });
  assert.equal(compile.status, 0, compile.stderr);
  return fs.readFileSync(output);
}

// The runtimes the install step may run under: this Node, and Bun where it
// runs natively (the suite may run under an emulator that Bun's x64 build
// would not be in).
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function installRuntimes(t) {
  const runtimes = [{ name: 'node', command: process.execPath }];
  if (process.arch !== 'x64') {
    t.diagnostic(`Bun's x64 build does not run as ${process.arch}: the install step is checked under Node only`);
    return runtimes;
  }
  const { newestReleaseOf, fetchRuntimeOf } = require('../support/runtimes.js');
  const say = t.diagnostic.bind(t);
  runtimes.push({ name: 'bun', command: fetchRuntimeOf('bun', newestReleaseOf('bun', 1, say), say) });
  return runtimes;
}

test('the install step says why the libraries do not load: the loader\'s reason, a signal or the runtime\'s own words', (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-crash-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const crashing = crashingLibrary(scratch);
  const size = fs.statSync(LIBRARY).size;
  for (const { name, command } of installRuntimes(t)) {
    const rows = [
      {
        trace: 'a prebuilt cut short',
        layout: { prebuilt: (bytes) => bytes.subarray(0, 1000) },
        reason: (places) =>
          'exec-handoff: the native library cannot be loaded. Looked for, in order:\n' +
          `  ${places.build}: not found\n` +
          `  ${places.prebuilt}: found, but it is cut short: its section header table ends at byte ${size}, ` +
          'and the file has 1000 bytes\n' +
          REINSTALL,
      },
      {
        // The prebuilt alone would load, but the loader takes build/ first.
        trace: 'a broken build beside a working prebuilt',
        layout: { build: 'not a library', prebuilt: 'library' },
        reason: (places) =>
          'exec-handoff: the native library cannot be loaded. Looked for, in order:\n' +
          `  ${places.build}: found, but it is not an ELF file (it does not begin with the ELF magic number)\n` +
          `  ${places.prebuilt}: not tried\n` +
          rebuild(places.dir, HOST),
      },
      {
        trace: 'a prebuilt that kills its loader',
        layout: { prebuilt: () => crashing },
        // Node prints nothing as it dies; Bun prints a crash report, and so
        // does AddressSanitizer, which ends the process with SIGABRT.
        reason: () => {
          const signal = underSanitizers && command === process.execPath ? 'SIGABRT' : 'SIGBUS';
          return new RegExp(`^the check that loads them in ${escape(command)} was killed by ${signal}, printing( nothing$|:\\n)`);
        },
      },
      {
        trace: 'a loader that cannot itself be loaded',
        layout: { prebuilt: 'library', omit: ['lib/load/loader.js'] },
        reason: () => new RegExp(`^the check that loads them in ${escape(command)} exited with status 1, printing:\\n.*loader\\.js`, 's'),
      },
    ];
    for (const row of rows) {
      const places = layout(t, row.layout);
      const result = install(places.dir, { command });
      const trace = `${name}: ${row.trace}`;
      const said = /^exec-handoff: the libraries do not load here: (.*)\nexec-handoff: building from source instead\.\n/s.exec(
        result.stderr,
      );
      assert.ok(said, `${trace}: ${result.stderr}`);
      const expected = row.reason(places);
      if (expected instanceof RegExp) assert.match(said[1], expected, trace);
      else assert.equal(said[1], expected, trace);
      assert.notEqual(result.status, 0, trace);
    }
  }
});

// musl declares getcontext and its kin without defining them, so a library
// built there links and then fails to load: the install step must not call
// that a success. The build script here stands for such a build.
test('the install step fails when the library it built does not load', (t) => {
  const places = layout(t, {});
  fs.writeFileSync(
    path.join(places.dir, 'scripts', 'build.js'),
    `const fs = require('node:fs');
     fs.mkdirSync(${JSON.stringify(path.dirname(places.build))}, { recursive: true });
     fs.writeFileSync(${JSON.stringify(places.build)}, 'not a library');
     fs.copyFileSync(${JSON.stringify(HANDOVER_LIBRARY)}, ${JSON.stringify(places.handover.build)});`,
  );
  const result = install(places.dir);
  assert.equal(
    result.stderr,
    'exec-handoff: the build from source finished, but its libraries do not load: ' +
      'exec-handoff: the native library cannot be loaded. Looked for, in order:\n' +
      `  ${places.build}: found, but it is not an ELF file (it does not begin with the ELF magic number)\n` +
      `  ${places.prebuilt}: not tried\n` +
      `${rebuild(places.dir)}\n`,
  );
  assert.equal(result.status, 1);
});

// esbuild copies the package's code into the bundle, where the loader's
// directory is the bundle's and the libraries are not beside it. An import
// reaches the CommonJS entry too (the exports' "module" condition), not the
// ES module entry, whose createRequire a bundler cannot follow.
test('a bundled copy of the package says to mark it external', (t) => {
  const esbuild = path.join(paths.root, 'node_modules', '.bin', 'esbuild');
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-bundle-'));
  t.after(() => fs.rmSync(app, { recursive: true, force: true }));
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0' }));
  fs.mkdirSync(path.join(app, 'node_modules'));
  fs.symlinkSync(paths.root, path.join(app, 'node_modules', 'exec-handoff'), 'dir');
  const report = `process.stdout.write(JSON.stringify({ code: error.code, message: error.message }));`;
  fs.writeFileSync(
    path.join(app, 'cli.js'),
    `try { process.stdout.write(typeof require('exec-handoff').execvp); } catch (error) { ${report} }`,
  );
  fs.writeFileSync(
    path.join(app, 'cli.mjs'),
    // handoff() says what its library's load found at its first use: strategy() is one.
    `import('exec-handoff/handoff').then(({ handoff, strategy }) => { strategy(); process.stdout.write(typeof handoff); }).catch((error) => { ${report} });`,
  );
  const bundled = (noun) =>
    JSON.stringify({
      code: 'ERR_EXEC_HANDOFF_LOAD',
      message:
        `exec-handoff: ${noun} is missing, and the package's own files are not where its code is ` +
        `(no package.json of exec-handoff in ${app}): exec-handoff has been bundled. A bundle cannot hold its ` +
        'native libraries: mark exec-handoff as external (esbuild: --external:exec-handoff) and ship ' +
        'node_modules/exec-handoff beside the bundle.',
    });
  for (const { trace, entry, flags, expected } of [
    { trace: 'require, bundled', entry: 'cli.js', flags: [], expected: bundled('the native library') },
    { trace: 'import, bundled', entry: 'cli.mjs', flags: [], expected: bundled('the native hand-over library') },
    { trace: 'require, marked external', entry: 'cli.js', flags: ['--external:exec-handoff'], expected: 'function' },
    { trace: 'import, marked external', entry: 'cli.mjs', flags: ['--external:exec-handoff'], expected: 'function' },
  ]) {
    const bundle = path.join(app, 'dist', `${trace.replace(/\W+/g, '-')}.js`);
    const built = spawnSync(esbuild, ['--bundle', '--platform=node', '--log-level=error', ...flags, entry, `--outfile=${bundle}`], {
      cwd: app,
      encoding: 'utf8',
    });
    assert.equal(built.status, 0, `${trace}: ${built.stderr}`);
    const run = spawnSync(process.execPath, [bundle], { cwd: app, encoding: 'utf8' });
    assert.equal(run.stderr, '', trace);
    assert.equal(run.stdout, expected, trace);
  }
});

// -Wpadded stands for a warning that a user's newer compiler adds: the
// module's sources trip it. A build from source of the package as npm
// installs it (its "files", nothing of test/) must still succeed; the team's
// build must fail on it.
test('a warning of the compiler fails the team build and never a build from source', (t) => {
  const trees = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-warnings-'));
  t.after(() => fs.rmSync(trees, { recursive: true, force: true }));
  // The compiler is not what a sanitizer run checks: it runs without the
  // preloaded sanitizer runtimes.
  const env = { ...process.env, CXXFLAGS: '-Wpadded' };
  delete env.LD_PRELOAD;

  const installed = path.join(trees, 'installed');
  const { files } = JSON.parse(fs.readFileSync(path.join(paths.root, 'package.json'), 'utf8'));
  for (const file of ['package.json', ...files.filter((entry) => entry !== 'prebuilds/')]) {
    fs.cpSync(path.join(paths.root, file), path.join(installed, file), { recursive: true });
  }
  // Where npm would have put node-api-headers, a dependency.
  fs.symlinkSync(path.join(paths.root, 'node_modules'), path.join(installed, 'node_modules'));
  // As npm rebuild --build-from-source runs it; with no prebuilt in the
  // package, a plain install takes the same way.
  const install = spawnSync(process.execPath, [path.join('scripts', 'install.js')], {
    cwd: installed,
    encoding: 'utf8',
    env: { ...env, npm_config_build_from_source: 'true' },
    maxBuffer: 64 * 1024 * 1024,
  });
  assert.equal(install.status, 0, `build from source:\n${install.stdout}${install.stderr}`);
  assert.match(install.stderr, /warning: .*\[-Wpadded\]/, 'the warning fired');
  assert.equal(
    runNode(`process.stdout.write(Object.keys(require(${JSON.stringify(installed)})).join())`).stdout,
    'execvp,doNotCloseOnExit',
    'the package loads the library it built',
  );

  const team = spawnSync(
    process.execPath,
    [path.join(paths.root, 'scripts', 'build.js'), `--build-dir=${path.join(trees, 'team')}`, '--warnings-as-errors'],
    { encoding: 'utf8', env, maxBuffer: 64 * 1024 * 1024 },
  );
  assert.notEqual(team.status, 0, 'team build');
  assert.match(team.stderr, /\[-Werror=padded\]/, 'team build: the warning is an error');
});
