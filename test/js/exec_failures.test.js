'use strict';

// execvp that the C library refuses: the call throws GenericFailure with the
// error number's name and wording, and the process goes on. The names are
// compared with those CPython's os.execvp reports for the same inputs.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { caught } = require('./support/errors.js');

const { execvp } = require(paths.shipped);

const WORDING = {
  ENOENT: 'No such file or directory',
  EACCES: 'Permission denied',
  ENAMETOOLONG: 'File name too long',
  ENOTDIR: 'Not a directory',
};

function fixtureDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const notExecutable = path.join(dir, 'not-executable');
  fs.writeFileSync(notExecutable, '#!/bin/sh\nexit 0\n');
  fs.chmodSync(notExecutable, 0o644);
  return { dir, notExecutable };
}

// The PATH every row runs under, here and in CPython: the fixture directory
// (holding only a file without execute permission) and a directory that
// does not exist.
function rowsFor({ dir, notExecutable }) {
  return {
    searchPath: `/nonexistent-exec-handoff:${dir}`,
    rows: [
      { trace: 'no directory on PATH holds the name', file: 'exec-handoff-no-such-program', errno: 'ENOENT' },
      { trace: 'a slash path to nothing', file: '/nonexistent-exec-handoff/program', errno: 'ENOENT' },
      { trace: 'a file without execute permission', file: notExecutable, errno: 'EACCES' },
      { trace: 'found along PATH without execute permission', file: 'not-executable', errno: 'EACCES' },
      // CPython searches PATH itself and tries every directory joined with
      // the empty name, i.e. the directory itself; the C library refuses
      // the empty name outright.
      { trace: 'an empty name', file: '', errno: 'ENOENT', cpython: 'EACCES' },
      { trace: 'a directory', file: dir, errno: 'EACCES' },
      { trace: 'a file used as a directory', file: `${notExecutable}/program`, errno: 'ENOTDIR' },
      { trace: 'a name longer than NAME_MAX searched along PATH', file: 'a'.repeat(5000), errno: 'ENAMETOOLONG' },
      { trace: 'a path component longer than NAME_MAX', file: `/${'a'.repeat(256)}`, errno: 'ENAMETOOLONG' },
      { trace: 'a path longer than PATH_MAX', file: `/${'a/'.repeat(2100)}b`, errno: 'ENAMETOOLONG' },
    ],
  };
}

function withPath(t, searchPath) {
  const saved = process.env.PATH;
  t.after(() => {
    process.env.PATH = saved;
  });
  process.env.PATH = searchPath;
}

test('a refused execvp throws the error number and the process goes on', (t) => {
  const { searchPath, rows } = rowsFor(fixtureDir(t));
  withPath(t, searchPath);
  for (const { trace, file, errno } of rows) {
    for (const args of [[file], [], ['x', 'y']]) {
      assert.throws(() => execvp(file, args), {
        code: 'GenericFailure',
        message: `execvp failed with code ${errno}: ${WORDING[errno]}`,
      }, `${trace}, args ${JSON.stringify(args).slice(0, 40)}`);
    }
  }
  // Still this process, still able to convert and fail again.
  assert.throws(() => execvp(42, []), { code: 'StringExpected' }, 'after the failures');
});

test('the error names match what CPython\'s os.execvp reports', (t) => {
  const fixture = fixtureDir(t);
  const { searchPath, rows } = rowsFor(fixture);
  const script = [
    'import errno, json, os, sys',
    'os.environ["PATH"] = sys.argv[1]',
    'out = []',
    'for file in json.load(sys.stdin):',
    '    try:',
    '        os.execvp(file, ["x"])',
    '        out.append("returned")',
    '    except OSError as e:',
    '        out.append(errno.errorcode.get(e.errno, str(e.errno)))',
    'print(json.dumps(out))',
  ].join('\n');
  // python3 is found along this process's PATH; the search path of the
  // rows is set inside it.
  const python = spawnSync('python3', ['-c', script, searchPath], {
    input: JSON.stringify(rows.map((row) => row.file)),
    encoding: 'utf8',
  });
  if (python.error && python.error.code === 'ENOENT') {
    t.skip('python3 is not installed: the comparison with CPython\'s os.execvp is skipped');
    return;
  }
  assert.equal(python.status, 0, python.stderr);
  const reported = JSON.parse(python.stdout);

  withPath(t, searchPath);
  rows.forEach(({ trace, file, errno, cpython = errno }, i) => {
    assert.equal(reported[i], cpython, `${trace}: CPython`);
    const error = caught(() => execvp(file, ['x']), trace);
    assert.equal(/^execvp failed with code ([A-Z]+):/.exec(error.message)[1], errno, `${trace}: this module`);
  });
});
