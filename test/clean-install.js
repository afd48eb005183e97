'use strict';

// The packed tarball as a user gets it: npm pack, then npm install of the
// tarball into empty directories with a PATH that holds node, npm and a few
// shell tools but no compiler, no make and no CMake; then a program that hands
// its process to another, as CommonJS, as ESM and through handoff(), under
// every supported Node major; the same with npm's install scripts blocked
// (--ignore-scripts), which the prebuilt must not need. Also the roads
// without a working prebuilt: a source build that has no compiler fails with
// the install step's advice, and one that has the toolchain builds against
// the node-api-headers npm installed beside it, through npm or, with scripts
// blocked, by running the install step by hand.
//   node test/clean-install.js            (npm run test:clean-install)
// The runtimes come from the cache of test/support/runtimes.js.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { MAJORS, newestRelease, fetchRuntime } = require('./support/runtimes.js');
const { bareBin, userEnv, assertNoToolchain } = require('./support/bare-env.js');
const elf = require('../scripts/elf.js');

const root = path.join(__dirname, '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-clean-install-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function run(command, args, { cwd, env, timeout = 600_000 }) {
  const result = spawnSync(command, args, { cwd, env, encoding: 'utf8', timeout });
  if (result.error) throw result.error;
  return result;
}

function newApp(name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(
    path.join(dir, 'package.json'),
    JSON.stringify({ name, version: '1.0.0', private: true }, null, 2),
  );
  // The example: say the pid, keep stdout for the program, hand over to sh,
  // which prints its own pid and its $0.
  const body = (flavour) => `
process.stderr.write(\`node \${process.pid}\\n\`);
doNotCloseOnExit(1);
execvp('sh', ['sh', '-c', 'echo "handed-over $$ $0"', '${flavour}']);
process.stderr.write('execvp returned');
`;
  fs.writeFileSync(
    path.join(dir, 'hand-over.cjs'),
    `const { execvp, doNotCloseOnExit } = require('exec-handoff');\n${body('cjs')}`,
  );
  fs.writeFileSync(
    path.join(dir, 'hand-over.mjs'),
    `import { execvp, doNotCloseOnExit } from 'exec-handoff';\n${body('esm')}`,
  );
  fs.writeFileSync(
    path.join(dir, 'hand-over-handoff.mjs'),
    `import { handoff } from 'exec-handoff/handoff';
process.stderr.write(\`node \${process.pid}\\n\`);
await handoff('sh', ['sh', '-c', 'echo "handed-over $$ $0"', 'handoff']);
process.stderr.write('handoff returned');
`,
  );
  return dir;
}

function npmInstall(app, tarball, env, extra = []) {
  return run('npm', ['install', tarball, '--no-audit', '--no-fund', '--prefer-offline', ...extra], {
    cwd: app,
    env,
  });
}

// Runs the examples with `node` and checks that sh took over the process.
function assertHandsOver(node, app, env, trace) {
  for (const [flavour, file] of [
    ['cjs', 'hand-over.cjs'],
    ['esm', 'hand-over.mjs'],
    ['handoff', 'hand-over-handoff.mjs'],
  ]) {
    const result = run(node, [file], { cwd: app, env, timeout: 60_000 });
    const pid = /^node (\d+)\n$/.exec(result.stderr)?.[1];
    assert.ok(pid, `${trace} ${flavour}: stderr ${JSON.stringify(result.stderr)}`);
    assert.equal(result.stdout, `handed-over ${pid} ${flavour}\n`, `${trace} ${flavour}: stdout`);
    assert.equal(result.status, 0, `${trace} ${flavour}: exit status`);
  }
}

let tarball;
let bin;

test('npm pack makes a tarball with the prebuilt and the sources, and no tests', () => {
  const pack = run('npm', ['pack', '--json', '--pack-destination', work], { cwd: root, env: process.env });
  assert.equal(pack.status, 0, pack.stderr);
  const [report] = JSON.parse(pack.stdout.slice(pack.stdout.indexOf('[')));
  tarball = path.join(work, report.filename);
  const files = report.files.map((file) => file.path).sort();
  for (const needed of [
    'prebuilds/linux-x64/exec-handoff.node',
    'prebuilds/linux-x64/exec-handoff-handover.node',
    'prebuilds/linux-arm64/exec-handoff.node',
    'prebuilds/linux-arm64/exec-handoff-handover.node',
    'prebuilds/linux-arm/exec-handoff.node',
    'prebuilds/linux-arm/exec-handoff-handover.node',
    'prebuilds/linux-ppc64/exec-handoff.node',
    'prebuilds/linux-ppc64/exec-handoff-handover.node',
    'prebuilds/linux-s390x/exec-handoff.node',
    'prebuilds/linux-s390x/exec-handoff-handover.node',
    'prebuilds/linux-x64-musl/exec-handoff.node',
    'prebuilds/linux-x64-musl/exec-handoff-handover.node',
    'prebuilds/linux-arm64-musl/exec-handoff.node',
    'prebuilds/linux-arm64-musl/exec-handoff-handover.node',
    'lib/load/platform.js',
    'lib/load/diagnosis.js',
    'lib/relay/handover.js',
    'lib/load/loader.js',
    'lib/load/code_cache.js',
    'lib/load/code_cache_writer.js',
    'lib/handoff.js',
      'lib/errors/node_errors.js',
    'handoff.js',
    'index.js',
    'index.mjs',
    'index.d.ts',
    'index.d.mts',
    'handoff.d.mts',
    'package.json',
    'README.md',
    'docs/handoff.md',
    'docs/errors.md',
    'docs/platforms.md',
    'docs/windows.md',
    'docs/containers.md',
    'docs/workers.md',
    'docs/raw-functions.md',
    'docs/troubleshooting.md',
    'docs/alternatives.md',
    'LICENSE',
    'CMakeLists.txt',
    'scripts/build.js',
    'scripts/install.js',
    'src/exports.map',
    'src/binding/export_table.cpp',
    'src/process/execvp.cpp',
    'src/runtime/glibc_floor.cpp',
  ]) {
    assert.ok(files.includes(needed), `${needed} in ${files.join(' ')}`);
  }
  const unwanted = files.filter((file) =>
    /^(test|build|build-[^/]*|bench|hardening|node_modules|code-cache|\.ci)\//.test(file) ||
    /fixtures|\.tgz$/.test(file),
  );
  assert.deepEqual(unwanted, []);
});

test('installed with no compiler, the prebuilt hands the process over under every Node major', (t) => {
  assert.ok(tarball, 'the pack step made a tarball');
  bin = bareBin(work);
  const env = userEnv(bin);
  assertNoToolchain(env, work);

  const app = newApp('app-prebuilt');
  const install = npmInstall(app, tarball, env);
  assert.equal(install.status, 0, install.stderr);
  const installed = path.join(app, 'node_modules', 'exec-handoff');
  assert.equal(fs.existsSync(path.join(installed, 'build')), false, 'nothing was built');
  // The install step compiled handoff()'s modules for this Node; the other
  // majors below refuse that cache and compile the script themselves.
  assert.ok(fs.existsSync(path.join(installed, 'code-cache', 'record.json')), "handoff()'s modules compiled at install");

  // Every subpath the package exports resolves, for require and for import
  // (package.json itself is for require: import would need a JSON attribute).
  const { exports } = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  const subpaths = Object.keys(exports)
    .filter((key) => key !== './package.json')
    .map((key) => `exec-handoff${key.slice(1)}`);
  assert.ok(subpaths.includes('exec-handoff'), `the main entry among ${subpaths}`);
  const resolve = run(
    process.execPath,
    [
      '--input-type=module',
      '-e',
      `import { createRequire } from 'node:module';
       const require = createRequire(process.cwd() + '/');
       for (const name of ${JSON.stringify(subpaths)}) { require(name); await import(name); }`,
    ],
    { cwd: app, env },
  );
  assert.equal(resolve.stderr, '', 'every export resolves');
  assert.equal(resolve.status, 0);

  assertHandsOver(process.execPath, app, env, process.version);
  for (const major of MAJORS) {
    const version = newestRelease(major, t.diagnostic.bind(t));
    assertHandsOver(fetchRuntime(version, t.diagnostic.bind(t)), app, env, `v${version}`);
  }
});

// npm may skip the install step (--ignore-scripts, an allowScripts list, a
// default that blocks dependency scripts): the package must not need it
// where the prebuilt loads.
test('installed with install scripts blocked, the prebuilt hands the process over', () => {
  assert.ok(tarball && bin, 'the earlier steps ran');
  const env = userEnv(bin);
  const app = newApp('app-ignore-scripts');
  const install = npmInstall(app, tarball, env, ['--ignore-scripts']);
  assert.equal(install.status, 0, install.stderr);
  assertHandsOver(process.execPath, app, env, `${process.version} --ignore-scripts`);

  // The install step, run by hand as the install documentation gives it, has
  // nothing to do.
  const step = run('node', [path.join('node_modules', 'exec-handoff', 'scripts', 'install.js')], { cwd: app, env });
  assert.equal(step.status, 0, step.stderr);
  assert.equal(step.stderr, '');
  assert.equal(fs.existsSync(path.join(app, 'node_modules', 'exec-handoff', 'build')), false, 'nothing was built');
});

test('a build from source with no compiler fails with the install step\'s advice', () => {
  assert.ok(tarball && bin, 'the earlier steps ran');
  const app = newApp('app-no-toolchain');
  const install = npmInstall(app, tarball, userEnv(bin), ['--build-from-source']);
  assert.notEqual(install.status, 0);
  assert.match(install.stderr, /exec-handoff: building from source, as asked \(npm_config_build_from_source\)\./);
  assert.match(install.stderr, /exec-handoff: cannot run cmake: /);
  assert.match(
    install.stderr,
    /exec-handoff: the build from source failed\. It needs g\+\+ 12 or later, CMake 3\.20 or later and make/,
  );
});

test('a build from source with the toolchain uses the headers npm installed and is loaded', () => {
  assert.ok(tarball, 'the pack step made a tarball');
  const app = newApp('app-from-source');
  const env = userEnv(process.env.PATH);
  const install = npmInstall(app, tarball, env, ['--build-from-source']);
  assert.equal(install.status, 0, install.stderr);
  const installed = path.join(app, 'node_modules', 'exec-handoff');
  const cache = fs.readFileSync(path.join(installed, 'build', 'CMakeCache.txt'), 'utf8');
  assert.match(
    cache,
    new RegExp(`^NODE_API_HEADERS_DIR:PATH=${path.join(app, 'node_modules', 'node-api-headers', 'include')}$`, 'm'),
  );
  const loaded = run(
    process.execPath,
    ['-e', "require('exec-handoff'); console.log(Object.keys(require.cache).filter((f) => f.endsWith('.node')).join())"],
    { cwd: app, env },
  );
  const library = path.join(installed, 'build', 'exec_handoff.node');
  assert.equal(loaded.stdout.trim(), library);
  // Built for this machine: the C++ runtime linked dynamically, and the
  // source-build floors hold.
  const info = elf.inspect(library);
  assert.ok(info.needed.includes('libstdc++.so.6'), `NEEDED ${info.needed}`);
  assert.deepEqual(elf.problems(info, { profile: 'source', file: library }), []);
  assertHandsOver(process.execPath, app, env, `${process.version} from source`);
});

test('with install scripts blocked, the build from source run by hand is the library loaded', () => {
  assert.ok(tarball, 'the pack step made a tarball');
  const app = newApp('app-blocked-from-source');
  const env = userEnv(process.env.PATH);
  const install = npmInstall(app, tarball, env, ['--ignore-scripts']);
  assert.equal(install.status, 0, install.stderr);
  const build = run('node', [path.join('node_modules', 'exec-handoff', 'scripts', 'install.js')], {
    cwd: app,
    env: { ...env, npm_config_build_from_source: 'true' },
  });
  assert.equal(build.status, 0, build.stderr);
  const installed = path.join(app, 'node_modules', 'exec-handoff');
  const loaded = run(
    process.execPath,
    ['-e', "require('exec-handoff'); console.log(Object.keys(require.cache).filter((f) => f.endsWith('.node')).join())"],
    { cwd: app, env },
  );
  assert.equal(loaded.stdout.trim(), path.join(installed, 'build', 'exec_handoff.node'));
  assertHandsOver(process.execPath, app, env, `${process.version} built by hand`);
});
