'use strict';

// The modules an entry loads at require, compiled once by the install step
// (code_cache_writer.js) into one script with V8's code cache beside it, in
// code-cache/ at the package root. Compiling them is most of what requiring
// handoff() costs, and every launcher pays it on every command: from the
// cache, V8 deserializes what it compiled at install instead, and the
// modules need no resolution, no stat and no read of their own.
//
// Used only where it is exactly what the install step made: on Linux, under
// Node (Bun and Deno keep caches of their own). The entry (handoff.js at
// the root, kept to a few lines as every module read costs) checks that the
// script and its cache are the very files recorded, compiles the script
// with the cache, and calls it; the script then checks every source it was
// made from (one stat each, as the loader's identity() records them) before
// a module runs. A
// copy that changed since (patched, edited, copied elsewhere) loads from
// its files; a cache that this runtime does not take (another V8, other
// flags) costs only the compile it would have cost. What a module throws
// as it runs is the entry's to throw, as it would be from its file.
//
// The modules are registered in require.cache under their own file names
// as each one runs, so a module loaded later from its file (the relay, a
// strategy chosen at the call) gets the very instances the entry uses.
// Their requires of one another are taken from the script; any other (a
// built-in, a module not in the script) is Node's.

const fs = require('node:fs');
const path = require('node:path');

const DIRECTORY = 'code-cache';

const places = (root) => {
  const dir = path.join(root, DIRECTORY);
  return {
    dir,
    script: path.join(dir, 'modules.js'),
    data: path.join(dir, 'modules.cache'),
    record: path.join(dir, 'record.json'),
  };
};

const usable = () =>
  process.platform === 'linux' && process.versions.bun === undefined && process.versions.deno === undefined;

// What runs inside the script, its text taken from here: the modules'
// bodies by absolute file name, run each at its first require as Node runs
// a module, once every source is the file compiled. Returns the entry's
// loader, or undefined where a source changed.
//   bootRequire, bootModule  the entry's own require and module: Module is
//       the module's constructor, as require('node:module') loads Node's
//       public module API, which nothing here needs
//   recordedAs(file, identity)  the entry's check of a file: the loader's
//       identity() would load the loader, which a forced strategy other
//       than the native one never loads
function start(root, names, bodyList, sources, entry, bootRequire, bootModule, recordedAs) {
  const path = bootRequire('node:path');
  const Module = bootModule.constructor;
  const cache = bootRequire.cache;
  const bodies = new Map(names.map((name, at) => [path.join(root, name), bodyList[at]]));
  const nodeModulePaths = typeof Module._nodeModulePaths === 'function' ? Module._nodeModulePaths : () => [];

  function run(file, body) {
    const dir = path.dirname(file);
    const module = new Module(file, undefined);
    module.filename = file;
    module.paths = nodeModulePaths(dir);
    const require = (specifier) => {
      if (specifier.startsWith('.')) {
        const wanted = path.resolve(dir, specifier);
        const found = bodies.get(wanted);
        if (found !== undefined) return load(wanted, found);
      }
      return module.require(specifier);
    };
    cache[file] = module;
    try {
      Reflect.apply(body, module.exports, [module.exports, require, module, file, dir]);
    } catch (error) {
      delete cache[file];
      throw error;
    }
    module.loaded = true;
    return module.exports;
  }

  function load(file, body) {
    return file in cache ? cache[file].exports : run(file, body);
  }

  for (const [name, known] of Object.entries(sources)) {
    if (!recordedAs(path.join(root, name), known)) return undefined;
  }
  const entryFile = path.join(root, entry);
  return () => load(entryFile, bodies.get(entryFile));
}

// The script's text: a function of the root, the entry's require and
// module and its identity check, that gives the entry's loader (start());
// it holds each module's body, wrapped as Node wraps a CommonJS module, and
// the identity of each source.
function scriptText(root, names, entry, sources) {
  const bodies = names.map((name) => {
    const source = fs.readFileSync(path.join(root, name), 'utf8');
    return `// ${name}\nfunction (exports, require, module, __filename, __dirname) {${source}\n}`;
  });
  return (
    '(function (root, bootRequire, bootModule, recordedAs) {\n' +
    `return (${start.toString()})(root, ${JSON.stringify(names)}, [\n${bodies.join(',\n')}\n], ` +
    `${JSON.stringify(sources)}, ${JSON.stringify(entry)}, bootRequire, bootModule, recordedAs);\n})`
  );
}

module.exports = { places, usable, scriptText };
