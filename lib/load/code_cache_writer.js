'use strict';

// The install step's half of code_cache.js: the modules an entry loads at
// require, compiled into one script, and V8's code cache of that script
// once they have run, each made in a child of the installing runtime so
// that what they load and change stays there:
//   1. a child requires the entry from its files and lists the modules
//      that loaded, in their order: exactly what a require loads on this
//      machine, with no list to keep;
//   2. their sources, and the identity of each, are written as one script;
//   3. a second child runs the entry from that script and makes one call
//      that fails, so that V8 has compiled the modules' bodies and the
//      call's path, and writes the code cache;
//   4. the record names the script and its cache by identity.
// Written whole or not at all, the record last: a step that fails leaves
// nothing that a require would use, and costs only the cache.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { identity } = require('./loader.js');
const codeCache = require('./code_cache.js');

const ENTRY = path.join('lib', 'handoff.js');
const SELF = path.join('lib', 'load', 'code_cache.js');

function child(args, root) {
  const env = { ...process.env };
  delete env.EXEC_HANDOFF_STRATEGY;
  const result = spawnSync(process.execPath, args, {
    cwd: root,
    encoding: 'utf8',
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    timeout: 60_000,
  });
  if (result.status !== 0) throw new Error(`${args[0]} ended with ${result.status ?? result.signal}: ${result.stderr}`);
  return result.stdout;
}

// The modules a require of the entry loads from their files, in their
// order, in a process that has loaded nothing else of the package.
function loadedModules(root, name) {
  const script =
    `require(${JSON.stringify(path.join(root, name))});\n` +
    `const root = ${JSON.stringify(root + path.sep)};\n` +
    "const names = Object.keys(require.cache).filter((file) => file.startsWith(root) && file.endsWith('.js'));\n" +
    "process.stdout.write(JSON.stringify(names.map((file) => file.slice(root.length))));\n";
  return JSON.parse(child(['-e', script], root));
}

function writeWhole(file, data) {
  const staging = `${file}.${process.pid}`;
  try {
    fs.writeFileSync(staging, data);
    fs.renameSync(staging, file);
  } finally {
    fs.rmSync(staging, { force: true });
  }
}

// Writes the script, cache and record for the entry (where a require would
// use them); throws what stopped it, with nothing left behind.
function write(root) {
  const at = codeCache.places(root);
  fs.rmSync(at.dir, { recursive: true, force: true });
  if (!codeCache.usable()) return;
  const name = ENTRY;
  try {
    const names = loadedModules(root, name);
    // code_cache.js is a source too: the script holds its start().
    const sources = Object.fromEntries(
      [...names, SELF].map((source) => [source, identity(path.join(root, source))]),
    );
    if (!names.includes(name) || Object.values(sources).includes(undefined)) {
      throw new Error(`the modules of ${name} could not all be seen`);
    }
    fs.mkdirSync(at.dir, { recursive: true });
    writeWhole(at.script, codeCache.scriptText(root, names, name, sources));
    child([__filename, '--compile', root], root);
    const record = { entry: name, runtime: codeCache.runtime(), script: identity(at.script), data: identity(at.data) };
    if (Object.values(record).includes(undefined)) throw new Error('a file went missing while the cache was made');
    writeWhole(at.record, `${JSON.stringify(record)}\n`);
  } catch (error) {
    fs.rmSync(at.dir, { recursive: true, force: true });
    throw error;
  }
}

// The second child: the entry run from the script as handoff.js runs it,
// and a call that cannot start (its program is not there), which runs the
// call's path up to the native call and back, and so compiles it too; the
// process is as it was once it rejects.
const MISSING = '/nonexistent/exec-handoff/code-cache';

async function compile(root) {
  const at = codeCache.places(root);
  const script = new (require('node:vm').Script)(fs.readFileSync(at.script, 'utf8'), { filename: at.script });
  const recordedAs = (file, known) => identity(file) === known;
  const loadEntry = script.runInThisContext()(root, require, module, recordedAs);
  if (loadEntry === undefined) throw new Error('the sources changed while the cache was made');
  const { handoff } = loadEntry();
  const outcome = await handoff(MISSING, ['code-cache'], { env: { ...process.env }, cwd: root, keepFds: [] }).catch(
    (error) => error,
  );
  if (outcome?.code !== 'ENOENT') throw new Error(`the call that warms the cache gave ${outcome?.code ?? outcome}`);
  writeWhole(at.data, script.createCachedData());
}

if (require.main === module && process.argv[2] === '--compile') {
  compile(process.argv[3]).catch((error) => {
    process.exitCode = 1;
    throw error;
  });
}

module.exports = { write };
