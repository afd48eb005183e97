'use strict';

// index.d.ts as TypeScript users meet it: tsc over test/types (the calls
// users write, as ESM and CommonJS, with @ts-expect-error on each wrong one), and
// tsc over a wrong call with nothing to excuse it.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');

function findTsc() {
  try {
    const manifest = require.resolve('typescript/package.json', { paths: [paths.root] });
    return path.join(path.dirname(manifest), 'bin', 'tsc');
  } catch {
    return null;
  }
}

const tsc = findTsc();
const skip = tsc ? false : 'typescript is not installed (npm install brings the pinned devDependency)';

function runTsc(args, cwd) {
  const result = spawnSync(process.execPath, [tsc, '--pretty', 'false', ...args], {
    cwd,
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
