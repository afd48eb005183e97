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
// a module runs. A copy that changed since (patched, edited, copied
// elsewhere) loads from its files; a cache that this runtime does not take
// (another V8, other flags, another processor) costs only the compile it
// would have cost. What a module throws as it runs is the entry's to throw,
// as it would be from its file.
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

// The runtime a cache is for: V8 refuses a cache of another version or
// other flags itself, but not one made on another processor.
const runtime = () => `${process.arch} ${process.versions.v8}`;

const usable = () =>
  process.platform === 'linux' && process.versions.bun === undefined && process.versions.deno === undefined;

// What runs inside the script, its text taken from here: the modules' bodies
// run each at its first require as Node runs a module, once every source is
// the file compiled. Returns the entry's loader, or undefined where a source
// changed or the package is not where it was compiled (its file names are
// the script's, worked out at install: path functions cost a first call
// each in a fresh process).
//   modules  for each module: its file, its directory, its node_modules
//            search paths, and its requires of other modules of the script
//            (specifier → index), those its source spells out
//   bodies   the modules' bodies, in the same order
//   sources  every file compiled (the modules and this one) → its identity
//   bootRequire, bootModule  the entry's own require and module: Module is
//       the module's constructor, as require('node:module') loads Node's
//       public module API, which nothing here needs
//   recordedAs(file, identity)  the entry's check of a file: the loader's
//       identity() would load the loader, which a forced strategy other
//       than the native one never loads
function start(root, compiledRoot, modules, bodies, sources, entry, bootRequire, bootModule, recordedAs) {
  if (root !== compiledRoot) return undefined;
  for (const [file, known] of Object.entries(sources)) {
    if (!recordedAs(file, known)) return undefined;
  }
  const Module = bootModule.constructor;
  const cache = bootRequire.cache;
  let byFile;

  function load(at) {
    const { file } = modules[at];
    return file in cache ? cache[file].exports : run(at);
  }

  function run(at) {
    const { file, dir, paths, requires } = modules[at];
    const module = new Module(file, undefined);
    module.filename = file;
    module.paths = paths;
    const require = (specifier) => {
      let found = requires[specifier];
      if (found === undefined && specifier.startsWith('.')) {
        byFile ??= new Map(modules.map((other, index) => [other.file, index]));
        found = byFile.get(bootRequire('node:path').resolve(dir, specifier));
      }
      return found === undefined ? module.require(specifier) : load(found);
    };
    cache[file] = module;
    try {
      Reflect.apply(bodies[at], module.exports, [module.exports, require, module, file, dir]);
    } catch (error) {
      delete cache[file];
      throw error;
    }
    module.loaded = true;
    return module.exports;
  }

  return () => load(entry);
}

// The script's text: a function of the root, the entry's require and module
// and its identity check, that gives the entry's loader (start()); it holds
// each module's body, wrapped as Node wraps a CommonJS module, and what
// start() takes of it. `names` are the modules' paths from the root, the
// entry among them; `sources` each compiled file's path from the root →
// its identity.
function scriptText(root, names, entry, sources) {
  const Module = require('node:module');
  const files = names.map((name) => path.join(root, name));
  const texts = files.map((file) => fs.readFileSync(file, 'utf8'));
  const modules = files.map((file, at) => {
    const dir = path.dirname(file);
    const requires = {};
    for (const [, specifier] of texts[at].matchAll(/\brequire\('(\.{1,2}\/[^']+)'\)/g)) {
      const index = files.indexOf(path.resolve(dir, specifier));
      if (index !== -1) requires[specifier] = index;
    }
    return { file, dir, paths: Module._nodeModulePaths(dir), requires };
  });
  const bodies = names.map(
    (name, at) => `// ${name}\nfunction (exports, require, module, __filename, __dirname) {${texts[at]}\n}`,
  );
  const absolute = Object.fromEntries(Object.entries(sources).map(([name, known]) => [path.join(root, name), known]));
  const data = [root, modules].map((value) => JSON.stringify(value)).join(', ');
  return (
    '(function (root, bootRequire, bootModule, recordedAs) {\n' +
    `return (${start.toString()})(root, ${data}, [\n${bodies.join(',\n')}\n], ` +
    `${JSON.stringify(absolute)}, ${names.indexOf(entry)}, bootRequire, bootModule, recordedAs);\n})`
  );
}

module.exports = { places, usable, runtime, scriptText };
