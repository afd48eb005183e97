'use strict';

// The declarations as TypeScript users meet them: tsc over test/types (the
// calls users write, as ESM and CommonJS, with @ts-expect-error on each wrong
// one), tsc over a wrong call with nothing to excuse it, and the package's
// entries as every module resolution finds them (arethetypeswrong).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { withoutSanitizers } = require('./support/sanitizers.js');

function findBin(name, bin) {
  try {
    const manifest = require.resolve(`${name}/package.json`, { paths: [paths.root] });
    return path.join(path.dirname(manifest), ...bin);
  } catch {
    return null;
  }
}

const tsc = findBin('typescript', ['bin', 'tsc']);
const skip = tsc ? false : 'typescript is not installed (npm install brings the pinned devDependency)';
const attw = findBin('@arethetypeswrong/cli', ['dist', 'index.js']);

function runTsc(args, cwd) {
  const result = spawnSync(process.execPath, [tsc, '--pretty', 'false', ...args], {
    cwd,
    env: withoutSanitizers(),
    encoding: 'utf8',
    timeout: 120_000,
  });
  if (result.error) throw result.error;
  return result;
}

test('tsc accepts the calls users write and rejects every wrong one', { skip }, () => {
  const result = runTsc(['--noEmit', '-p', path.join('test', 'types')], paths.root);
  assert.equal(result.stdout + result.stderr, '');
  assert.equal(result.status, 0);
});

test('tsc rejects wrong argument types with nothing to excuse them', { skip }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-types-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(paths.root, path.join(dir, 'node_modules', 'exec-handoff'), 'dir');
  fs.copyFileSync(path.join(paths.root, 'test', 'types', 'tsconfig.json'), path.join(dir, 'tsconfig.json'));
  const config = JSON.parse(fs.readFileSync(path.join(dir, 'tsconfig.json'), 'utf8'));
  config.files = ['wrong.mts'];
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify(config));
  fs.writeFileSync(
    path.join(dir, 'wrong.mts'),
    [
      "import { doNotCloseOnExit, execvp } from 'exec-handoff';",
      "doNotCloseOnExit('1');",
      "execvp('ls', ['ls', 1]);",
      "export const kept: boolean = doNotCloseOnExit(1);",
      '',
    ].join('\n'),
  );
  const result = runTsc(['--noEmit', '-p', '.'], dir);
  assert.deepEqual(result.stdout.trim().split('\n'), [
    "wrong.mts(2,18): error TS2345: Argument of type 'string' is not assignable to parameter of type 'number'.",
    "wrong.mts(3,21): error TS2322: Type 'number' is not assignable to type 'string'.",
    "wrong.mts(4,14): error TS2322: Type 'void' is not assignable to type 'boolean'.",
  ]);
  assert.equal(result.status, 2);
});

// Each entry's import condition has declarations of its own (.d.mts), so
// that TypeScript under node16 and nodenext, importing from an ES module,
// sees the ES module that Node loads and not a CommonJS one.
test('every entry resolves to declarations of its own module kind under every resolution', {
  skip: attw ? false : '@arethetypeswrong/cli is not installed (npm install brings the pinned devDependency)',
}, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-attw-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // The files as npm packs them; the libraries do not matter here, so the
  // pack step that builds them is skipped.
  const pack = spawnSync('npm', ['pack', '--ignore-scripts', '--json', '--pack-destination', dir], {
    cwd: paths.root,
    env: withoutSanitizers(),
    encoding: 'utf8',
  });
  assert.equal(pack.status, 0, pack.stderr);
  const [{ filename }] = JSON.parse(pack.stdout.slice(pack.stdout.indexOf('[')));
  const result = spawnSync(process.execPath, [attw, '--format', 'json', path.join(dir, filename)], {
    env: withoutSanitizers(),
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
    timeout: 120_000,
  });
  const { analysis } = JSON.parse(result.stdout);
  assert.deepEqual(analysis.problems, []);
  assert.deepEqual(Object.keys(analysis.entrypoints).sort(), ['.', './handoff', './package.json']);
  assert.equal(result.status, 0, result.stderr);
});
