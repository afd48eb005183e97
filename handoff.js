'use strict';

// exec-handoff/handoff: handoff() and strategy() (lib/handoff.js). On Linux
// under Node its modules come from the script the install step compiled,
// with V8's code cache (lib/load/code_cache.js lays it out), when the script
// and its cache are the very files it recorded; the script then checks its
// sources. Anywhere else, and for a copy that changed since, they load from
// their files. This is kept here, in the entry, as every module file read on
// the way costs a launcher on every command.

const fs = require('node:fs');
const path = require('node:path');

const ENTRY = 'lib/handoff.js';
// The runtime a cache is for, as lib/load/code_cache.js records it.
const RUNTIME = `${process.arch} ${process.versions.v8}`;

// The device, inode, size and change time, as the loader's identity()
// (lib/load/loader.js) records them.
function recordedAs(file, known) {
  const stat = fs.statSync(file, { throwIfNoEntry: false });
  return stat !== undefined && `${stat.dev}:${stat.ino}:${stat.size}:${stat.ctimeMs}` === known;
}

function compiledEntry(root) {
  if (process.platform !== 'linux' || process.versions.bun !== undefined || process.versions.deno !== undefined) {
    return undefined;
  }
  try {
    const dir = path.join(root, 'code-cache');
    const record = JSON.parse(fs.readFileSync(path.join(dir, 'record.json'), 'utf8'));
    const script = path.join(dir, 'modules.js');
    const data = path.join(dir, 'modules.cache');
    if (record.entry !== ENTRY || !recordedAs(script, record.script) || !recordedAs(data, record.data)) return undefined;
    // V8 checks its own version and flags, not the processor: a cache made
    // by another runtime (node_modules shared with a container of another
    // architecture) is not offered, and the script is compiled instead.
    const cachedData = record.runtime === RUNTIME ? fs.readFileSync(data) : undefined;
    const { Script } = require('node:vm');
    const compiled = new Script(fs.readFileSync(script, 'utf8'), { filename: script, cachedData });
    return compiled.runInThisContext()(root, require, module, recordedAs);
  } catch {
    return undefined;
  }
}

const loadEntry = compiledEntry(__dirname);
module.exports = loadEntry === undefined ? require('./lib/handoff.js') : loadEntry();
