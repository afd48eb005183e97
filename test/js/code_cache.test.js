'use strict';

// On Linux under Node, exec-handoff/handoff loads its modules from the
// script the install step compiled with V8's code cache, only while the
// script, its cache and every source it was made from are the files the
// install step recorded; anything else loads from the files, and behaves
// as they say. Each row installs a copy of the package with its prebuilt
// libraries, changes it as the row says, and requires the entry in a child
// that tells which of the package's modules Node read from their files
// (NODE_DEBUG=module names each file it loads).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');

const HOST = `${process.platform}-${process.arch}`;

// `prepare` changes the copy before its install step runs.
function installedCopy(t, prepare) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-code-cache-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const entry of ['package.json', 'index.js', 'handoff.js', 'handoff.mjs', 'lib', 'scripts/install.js']) {
    fs.cpSync(path.join(paths.root, entry), path.join(dir, entry), { recursive: true });
  }
  const prebuilds = path.join(dir, 'prebuilds', HOST);
  fs.mkdirSync(prebuilds, { recursive: true });
  fs.copyFileSync(paths.shipped, path.join(prebuilds, 'exec-handoff.node'));
  fs.copyFileSync(paths.handover, path.join(prebuilds, 'exec-handoff-handover.node'));
  prepare?.(dir);
  const env = { ...process.env, npm_config_build_from_source: '' };
  const result = spawnSync(process.execPath, [path.join(dir, 'scripts', 'install.js')], { cwd: dir, encoding: 'utf8', env });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stderr, '');
  return dir;
}

// Requires the entry (and then `after`, a module of the package) in a
// child, and reports the package's modules that Node read from their
// files, those in require.cache, and what handoff() did.
function requireEntry(dir, { args = [], after, call = false } = {}) {
  const script = `
    const dir = ${JSON.stringify(dir + path.sep)};
    const { handoff } = require(dir + 'handoff.js');
    ${after === undefined ? '' : `require(dir + ${JSON.stringify(after)});`}
    const cached = Object.keys(require.cache).filter((file) => file.startsWith(dir)).map((file) => file.slice(dir.length));
    process.stdout.write('report ' + JSON.stringify({ cached }) + '\\n');
    if (${call}) handoff('/bin/sh', ['sh', '-c', 'echo started']).catch((error) => console.log(error.code));
  `;
  const result = spawnSync(process.execPath, [...args, '-e', script], {
    env: { ...process.env, NODE_DEBUG: 'module', EXEC_HANDOFF_STRATEGY: '' },
    encoding: 'utf8',
    timeout: 30_000,
  });
  assert.equal(result.status, 0, result.stderr);
  const lines = result.stdout.split('\n');
  const report = lines.find((line) => line.startsWith('report ')).slice('report '.length);
  const output = lines.filter((line) => !line.startsWith('report ')).join('\n');
  const read = [...result.stderr.matchAll(/^MODULE \d+: load "([^"]+)"/gm)]
    .map(([, file]) => file)
    .filter((file) => file.startsWith(dir + path.sep) && file.endsWith('.js'))
    .map((file) => path.relative(dir, file));
  return { ...JSON.parse(report), read: [...new Set(read)], output };
}

const at = (dir, ...parts) => path.join(dir, ...parts);

test('the install step compiles what the entry loads, and a require reads none of those files', (t) => {
  const dir = installedCopy(t);
  assert.deepEqual(fs.readdirSync(at(dir, 'code-cache')).sort(), ['modules.cache', 'modules.js', 'record.json']);
  const compiled = requireEntry(dir, { call: true });
  assert.deepEqual(compiled.read, ['handoff.js']);
  assert.equal(compiled.output, 'started\n');
  // The very modules a require from the files registers, under the same
  // names, so that anything that looks one up finds it.
  fs.rmSync(at(dir, 'code-cache', 'record.json'));
  const fromFiles = requireEntry(dir);
  assert.deepEqual([...compiled.cached].sort(), [...fromFiles.cached].sort());
  assert.ok(fromFiles.read.includes('lib/request/handoff_request.js'), fromFiles.read.join(', '));
});

test('a module loaded later from its file shares the compiled modules, not copies of them', (t) => {
  const dir = installedCopy(t);
  const { read } = requireEntry(dir, { after: 'lib/relay/relay.js' });
  assert.ok(read.includes('lib/relay/relay.js'), read.join(', '));
  for (const compiled of ['lib/io/pending_output.js', 'lib/request/handoff_request.js', 'lib/errors/start_error.js']) {
    assert.ok(!read.includes(compiled), `${compiled} was read again: ${read.join(', ')}`);
  }
});

test('a copy that is not what the install step compiled loads from its files, and as they now say', (t) => {
  const rewrite = (file, change) => fs.writeFileSync(file, change(fs.readFileSync(file)));
  const sameLength = (bytes) => {
    const copy = Buffer.from(bytes);
    copy[copy.length - 2] ^= 1;
    return copy;
  };
  const rows = [
    { trace: 'as installed', compiled: true },
    {
      trace: 'a source edited since',
      change: (dir) =>
        fs.appendFileSync(at(dir, 'lib', 'request', 'handoff_request.js'), "\nprocess.stdout.write('edited\\n');\n"),
      compiled: false,
      output: 'edited\nstarted\n',
    },
    {
      trace: 'the module system of the script edited since',
      change: (dir) => fs.appendFileSync(at(dir, 'lib', 'load', 'code_cache.js'), '\n'),
      compiled: false,
    },
    { trace: 'the script rewritten since, to the same length', change: (dir) => rewrite(at(dir, 'code-cache', 'modules.js'), sameLength), compiled: false },
    { trace: 'the cache rewritten since, to the same length', change: (dir) => rewrite(at(dir, 'code-cache', 'modules.cache'), sameLength), compiled: false },
    { trace: 'no record', change: (dir) => fs.rmSync(at(dir, 'code-cache', 'record.json')), compiled: false },
    {
      trace: 'the package copied elsewhere',
      change: (dir) => {
        const copy = `${dir}-copy`;
        fs.cpSync(dir, copy, { recursive: true });
        fs.rmSync(dir, { recursive: true });
        fs.renameSync(copy, dir);
      },
      compiled: false,
    },
    // Other V8 flags: V8 refuses the cache and compiles the script itself.
    { trace: 'a runtime whose V8 refuses the cache', args: ['--jitless'], compiled: true },
  ];
  for (const { trace, change, args, compiled, output = 'started\n' } of rows) {
    const dir = installedCopy(t);
    change?.(dir);
    const loaded = requireEntry(dir, { args, call: true });
    if (compiled) assert.deepEqual(loaded.read, ['handoff.js'], trace);
    else assert.ok(loaded.read.includes('lib/handoff.js'), `${trace}: ${loaded.read.join(', ')}`);
    assert.equal(loaded.output, output, trace);
  }
});

test('an install step that cannot compile the entry leaves no cache behind, and succeeds', (t) => {
  const dir = installedCopy(t, (copy) => fs.appendFileSync(at(copy, 'lib', 'handoff.js'), "\nthrow new Error('not at install');\n"));
  assert.ok(fs.existsSync(at(dir, 'loaded.json')));
  assert.equal(fs.existsSync(at(dir, 'code-cache')), false);
});
