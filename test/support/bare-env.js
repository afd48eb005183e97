'use strict';

// The shell of a user who has Node and npm but no toolchain: a directory of
// symlinks to node, npm and a few shell tools as the whole PATH, and the
// environment without the npm_* variables of the npm run that started us.
// Used by the clean-install test and the host checks.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const TOOLCHAIN = ['cc', 'c++', 'gcc', 'g++', 'clang', 'clang++', 'cmake', 'make', 'ninja', 'ld'];
const SHELL_TOOLS = ['sh', 'echo', 'cat', 'ls', 'env', 'mkdir', 'rm', 'uname', 'printf'];

function which(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return fs.realpathSync(candidate);
    } catch {
      // Not there, or not executable: the next directory may have it.
    }
  }
  return null;
}

// `node` is this Node unless `nodeScript` gives the text of a script to put
// there instead (a wrapper that starts another runtime).
function bareBin(dir, { nodeScript } = {}) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  if (nodeScript === undefined) fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  else fs.writeFileSync(path.join(bin, 'node'), nodeScript, { mode: 0o755 });
  const npmCli = which('npm');
  assert.ok(npmCli, 'npm is on PATH');
  fs.symlinkSync(npmCli, path.join(bin, 'npm'));
  for (const tool of SHELL_TOOLS) {
    const found = which(tool);
    assert.ok(found, `${tool} is on PATH`);
    fs.symlinkSync(found, path.join(bin, tool));
  }
  return bin;
}

function userEnv(PATH) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!/^npm_/i.test(key)) env[key] = value;
  }
  return { ...env, PATH };
}

// Fails unless no tool of the toolchain can be found on the PATH of `env`.
function assertNoToolchain(env, cwd) {
  const probe = spawnSync('sh', ['-c', `command -v ${TOOLCHAIN.join(' ')}`], { cwd, env, encoding: 'utf8' });
  assert.equal(probe.stdout, '', 'no tool of the toolchain is reachable');
}

module.exports = { TOOLCHAIN, which, bareBin, userEnv, assertNoToolchain };
