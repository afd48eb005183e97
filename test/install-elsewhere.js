'use strict';

// The packed tarball installed on an OS other than Linux, simulated: npm,
// pnpm, Yarn and Bun install it into empty projects while every Node they
// run believes it is on macOS or Windows (test/js/fixtures/strategies/
// pretend_platform.js in NODE_OPTIONS, which sets process.platform). On
// macOS npm, pnpm and Yarn believe it too, and they refuse a package whose
// "os" or "cpu" excludes the platform they see. On Windows only the
// package's own install step and the wrapper do: a package manager told so
// takes its paths for Windows paths. Bun is a native program that sees the
// real OS, so under Bun the install step alone runs simulated. The PATH holds
// no compiler. The install must succeed, the package's install step must
// run, say nothing and build nothing, and a CLI wrapper must then start its
// program through handoff() while the raw entry says where to turn.
//   node test/install-elsewhere.js       (npm run test:install-elsewhere)
//   EXEC_HANDOFF_TEST_TARBALL=exec-handoff-0.1.0.tgz   that tarball instead of
//                                        npm pack --ignore-scripts, whose
//                                        tarball lacks only the prebuilds
// pnpm and Yarn come from the npm registry into the runtime cache of
// test/support/runtimes.js (pinned below), Bun as the host checks fetch it.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const runtimes = require('./support/runtimes.js');
const { tarballWithoutPrebuilds } = require('./support/tarball_without_prebuilds.js');
const { bareBin, userEnv, assertNoToolchain } = require('./support/bare-env.js');

const preload = path.join(__dirname, 'js', 'fixtures', 'strategies', 'pretend_platform.js');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-elsewhere-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const PNPM = '10.34.11';
const YARN = '1.22.22';
const PLATFORMS = ['darwin', 'win32'];

function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 600_000, ...options });
  if (result.error) throw result.error;
  return result;
}

// pnpm and Yarn, installed once into the cache by npm.
function packageManagers() {
  const dir = path.join(runtimes.cacheRoot, `package-managers-pnpm-${PNPM}-yarn-${YARN}`);
  const bin = (name) => path.join(dir, 'node_modules', name, 'bin', name === 'pnpm' ? 'pnpm.cjs' : 'yarn.js');
  if (!fs.existsSync(bin('pnpm')) || !fs.existsSync(bin('yarn'))) {
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'package.json'), '{"private":true}');
    const install = run('npm', ['install', '--no-audit', '--no-fund', `pnpm@${PNPM}`, `yarn@${YARN}`], { cwd: dir });
    assert.equal(install.status, 0, install.stderr);
  }
  return { pnpm: bin('pnpm'), yarn: bin('yarn') };
}

// A CLI wrapper as the platforms page shows it, and what it reports.
const WRAPPER = `
const { handoff, strategy } = require('exec-handoff/handoff');
let raw;
try {
  require('exec-handoff').execvp('sh', ['sh']);
} catch (error) {
  raw = error.code;
}
process.stdout.write(\`\${strategy()} \${raw}\\n\`);
handoff('sh', ['sh', '-c', 'echo "program ran"; exit 4']).catch((error) => {
  process.stdout.write(\`rejected \${error.code}\n\`);
  process.exitCode = 3;
});
`;

// What the wrapper prints and its status. A simulated Windows searches a
// file system that is not Windows' (C:\ paths, PATHEXT): sh is not found
// there, and the rejection shows that the search ran and the launcher went
// on.
function expectedRun(platform) {
  if (platform === 'win32') return { stdout: 'spawn ERR_FEATURE_UNAVAILABLE_ON_PLATFORM\nrejected ENOENT\n', status: 3 };
  const strategy = typeof process.execve === 'function' ? 'execve' : 'spawn';
  return { stdout: `${strategy} ERR_FEATURE_UNAVAILABLE_ON_PLATFORM\nprogram ran\n`, status: 4 };
}

function project(name, tgz) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(
    path.join(dir, 'package.json'),
    JSON.stringify({
      name,
      version: '1.0.0',
      private: true,
      dependencies: { 'exec-handoff': `file:${tgz}` },
      // Bun runs no dependency's install step unless it is trusted; pnpm
      // is told on its command line (it matches a file: dependency by its
      // specifier, not by this name).
      trustedDependencies: ['exec-handoff'],
    }),
  );
  fs.writeFileSync(path.join(dir, 'cli.js'), WRAPPER);
  return dir;
}

test('npm, pnpm, Yarn and Bun install the tarball on another OS; it builds nothing, says nothing, and handoff() works', (t) => {
  const tgz = tarballWithoutPrebuilds(work);
  const managers = packageManagers();
  const bun = runtimes.fetchRuntimeOf('bun', runtimes.newestReleaseOf('bun', 1, t.diagnostic), t.diagnostic);
  const bin = bareBin(work);
  fs.symlinkSync(bun, path.join(bin, 'bun'));
  const PMS = {
    npm: ['npm', 'install', '--no-audit', '--no-fund'],
    pnpm: [process.execPath, managers.pnpm, 'install', '--config.dangerously-allow-all-builds=true'],
    yarn: [process.execPath, managers.yarn, 'install', '--no-lockfile', '--non-interactive'],
    bun: [bun, 'install'],
  };
  for (const [manager, [command, ...args]] of Object.entries(PMS)) {
    for (const platform of PLATFORMS) {
      const trace = `${manager} on ${platform}`;
      const dir = project(`${manager}-${platform}`, tgz);
      const log = path.join(dir, 'install-step.log');
      const env = {
        ...userEnv(bin),
        HOME: dir,
        npm_config_cache: path.join(work, `npm-cache-${manager}`),
        YARN_CACHE_FOLDER: path.join(work, 'yarn-cache'),
        NODE_OPTIONS: `--require ${preload}`,
        EXEC_HANDOFF_TEST_PLATFORM: platform,
        EXEC_HANDOFF_TEST_PLATFORM_SCOPE: platform === 'win32' ? 'package' : '',
        EXEC_HANDOFF_TEST_INSTALL_LOG: log,
        EXEC_HANDOFF_STRATEGY: '',
      };
      assertNoToolchain(env, dir);
      const started = Date.now();
      const install = run(command, args, { cwd: dir, env });
      t.diagnostic(`${trace}: ${(Date.now() - started) / 1000} s`);
      assert.equal(install.status, 0, `${trace}: ${install.stdout}\n${install.stderr}`);
      assert.doesNotMatch(install.stdout + install.stderr, /exec-handoff:/, `${trace}: the install step is quiet`);
      assert.equal(fs.readFileSync(log, 'utf8'), `${platform} 0\n`, `${trace}: the install step ran, saw ${platform}, succeeded`);
      const installed = fs.realpathSync(path.join(dir, 'node_modules', 'exec-handoff'));
      assert.equal(fs.existsSync(path.join(installed, 'build')), false, `${trace}: nothing built`);
      const cli = run(process.execPath, ['cli.js'], { cwd: dir, env });
      assert.deepEqual({ stdout: cli.stdout, status: cli.status }, expectedRun(platform), `${trace}: the wrapper (${cli.stderr})`);
    }
  }
});
