'use strict';

// The loader (lib/binding.js) and the install step (scripts/install.js) in
// the layout of an installed package, laid out afresh in a temporary
// directory for each case: which library is loaded, and what a user reads
// when none can be.

const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { runNode } = require('./support/child.js');

const LIBRARY = path.join(paths.root, 'build', 'exec_handoff.node');
const HANDOVER_LIBRARY = path.join(paths.root, 'build', 'exec_handoff_handover.node');
// The advice names the install step of the package in `dir`.
const howToBuild = (dir) =>
  'To build it from source (g++ 12 or later, CMake 3.20 or later and make), run ' +
  `\`npm_config_build_from_source=true node ${path.join(dir, 'scripts', 'install.js')}\`, ` +
  'which works with install scripts blocked too.';

// A package directory holding the loader, the install step and, as asked,
// the real libraries (the main one and the hand-over one beside it), a file
// that is no library, or nothing at each place.
function layout(t, { build, prebuilt, platform = `${process.platform}-${process.arch}`, prefix = 'exec-handoff-package-' }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const file of ['lib/binding.js', 'lib/handover.js', 'lib/loader.js', 'lib/platform.js', 'scripts/install.js']) {
    fs.mkdirSync(path.join(dir, path.dirname(file)), { recursive: true });
    fs.copyFileSync(path.join(paths.root, file), path.join(dir, file));
  }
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
    if (content === 'library') {
      fs.copyFileSync(LIBRARY, places[place]);
      fs.copyFileSync(HANDOVER_LIBRARY, handover[place]);
    } else {
      fs.writeFileSync(places[place], content);
      fs.writeFileSync(handover[place], content);
    }
  }
  return { dir, ...places, handover };
}

// Loads the package's loader in a fresh Node and reports what it gave.
function load(dir, prelude = '', loader = 'binding.js', args = []) {
  const result = runNode(`
    ${prelude}
    try {
      const native = require(${JSON.stringify(path.join(dir, 'lib', loader))});
      const file = Object.keys(require.cache).find((f) => f.endsWith('.node'));
      process.stdout.write(JSON.stringify({ keys: Object.keys(native), file }));
    } catch (error) {
      process.stdout.write(JSON.stringify({
        code: error.code, message: error.message, cause: error.cause && error.cause.code,
      }));
    }
  `, { args });
  assert.equal(result.stderr, '');
  return JSON.parse(result.stdout);
}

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
      load(places.dir, '', 'handover.js'),
      { keys: ['handover'], file: places.handover[loaded] },
      `${trace}: hand-over library`,
    );
  }
});

test('a missing or unloadable library is an error that says what was looked for', (t) => {
  const none = layout(t, {});
  assert.deepEqual(load(none.dir), {
    code: 'ERR_EXEC_HANDOFF_LOAD',
    message:
      'exec-handoff: the native library is missing. Looked for, in order:\n' +
      `  ${none.build}: not found\n` +
      `  ${none.prebuilt}: not found\n` +
      howToBuild(none.dir),
  });
  assert.deepEqual(load(none.dir, '', 'handover.js'), {
    code: 'ERR_EXEC_HANDOFF_LOAD',
    message:
      'exec-handoff: the native hand-over library is missing. Looked for, in order:\n' +
      `  ${none.handover.build}: not found\n` +
      `  ${none.handover.prebuilt}: not found\n` +
      howToBuild(none.dir),
  });

  // A broken build is reported as it is; the prebuilt is not tried behind
  // the user's back.
  for (const { trace, build, prebuilt } of [
    { trace: 'broken prebuilt', build: undefined, prebuilt: 'not a library' },
    { trace: 'broken build, working prebuilt', build: 'not a library', prebuilt: 'library' },
  ]) {
    const places = layout(t, { build, prebuilt });
    const broken = build === undefined ? places.prebuilt : places.build;
    const outcome = load(places.dir);
    assert.equal(outcome.code, 'ERR_EXEC_HANDOFF_LOAD', trace);
    assert.equal(outcome.cause, 'ERR_DLOPEN_FAILED', trace);
    const lines = outcome.message.split('\n');
    assert.equal(lines.length, 4, `${trace}: ${outcome.message}`);
    assert.equal(lines[0], 'exec-handoff: the native library did not load. Looked for, in order:', trace);
    assert.equal(
      lines[1],
      broken === places.build
        ? `  ${places.build}: found, but ${places.build}: file too short`
        : `  ${places.build}: not found`,
      trace,
    );
    assert.equal(
      lines[2],
      broken === places.build
        ? `  ${places.prebuilt}: not tried`
        : `  ${places.prebuilt}: found, but ${places.prebuilt}: file too short`,
      trace,
    );
    assert.equal(
      lines[3],
      `The prebuilt library needs Linux on x64 or arm64 with glibc 2.28 or later (not musl). ${howToBuild(places.dir)}`,
      trace,
    );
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

function pretend(platform, arch) {
  return `
    Object.defineProperty(process, 'platform', { value: ${JSON.stringify(platform)} });
    Object.defineProperty(process, 'arch', { value: ${JSON.stringify(arch)} });
  `;
}

// The library in each directory is this machine's, so that it loads: what is
// under test is the directory chosen.
test('the loader and the install step take the prebuilt of the platform they run on', (t) => {
  for (const arch of ['x64', 'arm64']) {
    const places = layout(t, { prebuilt: 'library', platform: `linux-${arch}` });
    assert.deepEqual(
      load(places.dir, pretend('linux', arch)),
      { keys: ['execvp', 'doNotCloseOnExit'], file: places.prebuilt },
      `linux-${arch}: loader`,
    );
    const other = layout(t, { prebuilt: 'library', platform: `linux-${arch === 'x64' ? 'arm64' : 'x64'}` });
    assert.equal(load(other.dir, pretend('linux', arch)).code, 'ERR_EXEC_HANDOFF_LOAD', `linux-${arch}: another platform's prebuilt`);
    const install = runNode(`${pretend('linux', arch)} require(${JSON.stringify(path.join(places.dir, 'scripts', 'install.js'))});`, {
      env: { npm_config_build_from_source: '' },
    });
    assert.equal(install.stderr, '', `linux-${arch}: install`);
    assert.equal(install.status, 0, `linux-${arch}: install status`);
  }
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
    const outcome = load(places.dir, '', 'binding.js', args);
    if (advice === undefined) {
      assert.deepEqual(outcome, { keys: ['execvp', 'doNotCloseOnExit'], file: places.prebuilt }, trace);
      // Allowed addons are allowed everything: the permission model does not
      // see an exec, though child processes are not allowed.
      const exec = runNode(`
        const { execvp, doNotCloseOnExit } = require(${JSON.stringify(path.join(places.dir, 'lib', 'binding.js'))});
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

test('on another platform the loader and the install step refuse, naming the two supported', (t) => {
  const places = layout(t, { prebuilt: 'library' });
  for (const [platform, arch] of [['darwin', 'arm64'], ['linux', 'ia32'], ['linux', 'riscv64'], ['win32', 'x64']]) {
    const pretending = pretend(platform, arch);
    assert.deepEqual(load(places.dir, pretending), {
      code: 'ERR_EXEC_HANDOFF_PLATFORM',
      message: `exec-handoff supports Linux on x64 and arm64 only (this is ${platform}-${arch})`,
    }, `${platform}-${arch}: loader`);

    const install = runNode(`${pretending} require(${JSON.stringify(path.join(places.dir, 'scripts', 'install.js'))});`);
    assert.equal(install.status, 1, `${platform}-${arch}: install status`);
    assert.equal(
      install.stderr,
      `exec-handoff: runs on Linux x64 and arm64 only, and this is ${platform}-${arch}: execvp replaces a Linux ` +
        'process image and the library is built for that alone.\n',
      `${platform}-${arch}: install message`,
    );
  }
});

test('the install step does nothing when the prebuilt loads', (t) => {
  const places = layout(t, { prebuilt: 'library' });
  const env = { npm_config_build_from_source: '' };
  const install = runNode(`require(${JSON.stringify(path.join(places.dir, 'scripts', 'install.js'))});`, { env });
  assert.equal(install.stderr, '');
  assert.equal(install.stdout, '');
  assert.equal(install.status, 0);
  assert.deepEqual(fs.readdirSync(places.dir).sort(), ['lib', 'prebuilds', 'scripts']);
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
