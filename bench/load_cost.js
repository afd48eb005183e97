'use strict';

// What loading the package costs, against the floor of any native addon: a
// package whose index.js requires a `.node` that registers nothing
// (native/empty_addon.c, built in this run and laid out in the scratch
// directory the way the package is), and floor B: the same addon in a
// package with an exports map of this package's shape (`.`, `./handoff`,
// `./package.json`, with `import`/`require`/`types` conditions), whose
// resolution any dual-format package pays. Each figure is a ratio against
// its floor, in the same run, interleaved:
//   - require('exec-handoff') and require('exec-handoff/handoff'), timed
//     inside a fresh process around the require alone, against the floor's
//     require; and require('node:child_process'), which handoff's must stay
//     below;
//   - the whole process to /bin/true (native/timed_run.c, on a pipe) by the
//     raw `execvp` and by `handoff()`, through CommonJS and through an ES
//     module, against the floor (and `handoff()` against floor B's
//     `./handoff`) loaded the same way followed by process.execve (where
//     the runtime has one);
//   - with --base=DIR, the same package figures for another checkout
//     (built, with its node_modules), installed beside this one and
//     measured in the same rounds: a before and after of one run;
//   - the load broken down by step, in processes of their own whose module
//     loader is hooked (Node only: Bun's loader is not Module._load): the
//     resolution of every request, each module's own compile and run, each
//     library's mapping by the dynamic loader apart from its registration
//     (native/map_library.c maps it first), and the file-system calls the
//     package's code makes to choose its library.
// The runtimes are the benchmark's, and with --hosts the Node majors and Bun
// the version matrix fetches (test/support/runtimes.js).

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { paths, median, run: runCommand, unexpectedOutput, formatNumber, printTable } = require('./support/common.js');
const { goal } = require('./support/goals.js');
const platform = require('../lib/load/platform.js');
const { LIBRARIES } = require('../lib/load/loader.js');

const TRUE = '/bin/true';

// The figure goes out through fs.writeSync: a script that names
// process.stdout may have Bun make that stream before the script runs,
// which would hide what the package costs by making it there.
const timing = (body) =>
  "const loadStart = process.hrtime.bigint();\n" +
  `${body}\n` +
  "require('node:fs').writeSync(1, String(process.hrtime.bigint() - loadStart));\n";

// In-process: the require alone, in a fresh process each.
const REQUIRES = [
  { key: 'floor', label: "the floor's require", file: 'require_floor.cjs', text: timing("require('addon-floor');") },
  {
    key: 'floorExports',
    label: "the floor's require, with the package's exports map",
    file: 'require_floor_exports.cjs',
    text: timing("require('addon-floor-exports');"),
  },
  {
    key: 'floorExportsHandoff',
    label: "floor B's `./handoff` require",
    file: 'require_floor_exports_handoff.cjs',
    text: timing("require('addon-floor-exports/handoff');"),
  },
  { key: 'main', label: "`require('exec-handoff')`", file: 'require_main.cjs', text: timing("require('exec-handoff');") },
  {
    key: 'handoff',
    label: "`require('exec-handoff/handoff')`",
    file: 'require_handoff.cjs',
    text: timing("require('exec-handoff/handoff');"),
  },
  {
    key: 'childProcess',
    label: "`require('node:child_process')`",
    file: 'require_child_process.cjs',
    text: timing("require('node:child_process');"),
  },
];

const execve = `process.execve(${JSON.stringify(TRUE)}, [${JSON.stringify(TRUE)}]);\n`;
const WHOLE = [
  { key: 'floor', label: 'the floor + `process.execve`, CJS', file: 'floor.cjs', execve: true, text: `require('addon-floor');\n${execve}` },
  { key: 'floorEsm', label: 'the floor + `process.execve`, ESM', file: 'floor.mjs', execve: true, text: `import 'addon-floor';\n${execve}` },
  {
    key: 'floorB',
    label: "floor B's `./handoff` + `process.execve`, CJS",
    file: 'floor_b.cjs',
    execve: true,
    text: `require('addon-floor-exports/handoff');\n${execve}`,
  },
  {
    key: 'floorBEsm',
    label: "floor B's `./handoff` + `process.execve`, ESM",
    file: 'floor_b.mjs',
    execve: true,
    text: `import 'addon-floor-exports/handoff';\n${execve}`,
  },
  {
    key: 'execvp',
    label: 'raw `execvp`, CJS',
    file: 'execvp.cjs',
    text: `require('exec-handoff').execvp(${JSON.stringify(TRUE)}, [${JSON.stringify(TRUE)}]);\n`,
  },
  {
    key: 'execvpEsm',
    label: 'raw `execvp`, ESM',
    file: 'execvp.mjs',
    text: `import { execvp } from 'exec-handoff';\nexecvp(${JSON.stringify(TRUE)}, [${JSON.stringify(TRUE)}]);\n`,
  },
  {
    key: 'handoff',
    label: '`handoff()`, CJS',
    file: 'handoff.cjs',
    text: `require('exec-handoff/handoff').handoff(${JSON.stringify(TRUE)}, [${JSON.stringify(TRUE)}]);\n`,
  },
  {
    key: 'handoffEsm',
    label: '`handoff()`, ESM',
    file: 'handoff.mjs',
    text: `import { handoff } from 'exec-handoff/handoff';\nawait handoff(${JSON.stringify(TRUE)}, [${JSON.stringify(TRUE)}]);\n`,
  },
];

// The package's own variants again for --base, as `exec-handoff-base`.
const BASE_NAME = 'exec-handoff-base';
const asBase = (variant) => ({
  ...variant,
  key: `${variant.key}Base`,
  label: `${variant.label} (base)`,
  file: variant.file.replace(/[.]([cm]js)$/, '_base.$1'),
  text: variant.text.replaceAll("'exec-handoff", `'${BASE_NAME}`),
});
const BASE_REQUIRES = REQUIRES.filter(({ key }) => key === 'main' || key === 'handoff').map(asBase);
const BASE_WHOLE = WHOLE.filter(({ key }) => key.startsWith('handoff')).map(asBase);

// The preload of a breakdown: it hooks the CommonJS loader, the runs the
// script's require, and prints every step's time. A step's time is its own:
// what it called that is itself a step is subtracted.
const BREAKDOWN = `
const Module = require('node:module');
const fs = require('node:fs');
const { map } = require(${JSON.stringify(path.join(paths.buildDir, 'bench_map_library.node'))});
const now = () => Number(process.hrtime.bigint());
const steps = new Map();
const add = (name, ns) => steps.set(name, (steps.get(name) ?? 0) + ns);
// Each frame is a module being loaded; its own time is what remains of its
// load once its steps inside are taken out. running: its code runs (so a
// file-system call is the package's, not the loader reading a module).
const frames = [{ inner: 0, running: true }];
const top = () => frames[frames.length - 1];
function timed(name, body) {
  const frame = top();
  const start = now();
  try {
    return body();
  } finally {
    const taken = now() - start;
    add(name, taken);
    frame.inner += taken;
  }
}
const label = (file) => {
  const at = file.lastIndexOf('/node_modules/');
  return at < 0 ? path.basename(file) : file.slice(at + '/node_modules/'.length);
};
const path = require('node:path');
const resolve = Module._resolveFilename;
Module._resolveFilename = function resolveTimed(...args) {
  return timed('resolution', () => Reflect.apply(resolve, this, args));
};
const load = Module._load;
Module._load = function loadTimed(request, ...rest) {
  if (request.startsWith('node:') || Module.isBuiltin?.(request)) {
    return timed('built-in modules', () => Reflect.apply(load, this, [request, ...rest]));
  }
  const frame = { inner: 0, running: false, name: null };
  const outer = top();
  frames.push(frame);
  const start = now();
  try {
    return Reflect.apply(load, this, [request, ...rest]);
  } finally {
    const taken = now() - start;
    frames.pop();
    outer.inner += taken;
    if (frame.name !== null) add(frame.name, taken - frame.inner);
  }
};
const compile = Module.prototype._compile;
Module.prototype._compile = function compileTimed(content, filename) {
  const frame = top();
  frame.name = 'compile and run: ' + label(filename);
  frame.running = true;
  try {
    return Reflect.apply(compile, this, [content, filename]);
  } finally {
    frame.running = false;
  }
};
const dotNode = Module._extensions['.node'];
Module._extensions['.node'] = function nodeTimed(module, filename) {
  const frame = top();
  frame.name = 'module object: ' + label(filename);
  const mapped = map(filename);
  add('dlopen: ' + label(filename), mapped);
  frame.inner += mapped;
  return timed('registration: ' + label(filename), () => Reflect.apply(dotNode, this, [module, filename]));
};
for (const name of ['statSync', 'lstatSync', 'existsSync', 'readFileSync', 'openSync', 'readSync', 'closeSync', 'fstatSync', 'realpathSync']) {
  const original = fs[name];
  fs[name] = function fsTimed(...args) {
    if (!top().running) return Reflect.apply(original, this, args);
    return timed('checks (the package code\\'s file-system calls)', () => Reflect.apply(original, this, args));
  };
}
const start = now();
require(process.argv[2]);
add('total', now() - start);
process.stdout.write(JSON.stringify(Object.fromEntries(steps)));
`;

// The libraries linked as the package ships them (static C++ runtime), in
// a tree of the benchmarks' own: a build from source maps the system's
// libstdc++ as well, which a runtime linked statically (Bun) has not.
const PREBUILT_TREE = path.join(paths.buildDir, 'package');
const BASE_PREBUILT_TREE = path.join(paths.buildDir, 'package-base');

function buildPrebuilt(source, tree) {
  runCommand(process.execPath, [path.join(source, 'scripts', 'build.js'), '--prebuilt', `--build-dir=${tree}`], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, CMAKE_BUILD_PARALLEL_LEVEL: process.env.CMAKE_BUILD_PARALLEL_LEVEL ?? '4' },
  });
}

// The package as npm installs it, into node_modules of `dir`: its files,
// those libraries as its prebuilt ones, and its install step run by
// `runtime`, which records what loaded as it does for a user who installs
// with the runtime they run.
function installPackage(dir, runtime, { source, tree, name }) {
  const installed = path.join(dir, 'node_modules', name);
  for (const file of ['package.json', 'index.js', 'index.mjs', 'handoff.js', 'handoff.mjs', 'lib', 'scripts/install.js']) {
    fs.cpSync(path.join(source, file), path.join(installed, file), { recursive: true });
  }
  const prebuilds = platform.prebuiltDir(installed, platform.current());
  fs.mkdirSync(prebuilds, { recursive: true });
  for (const { build } of Object.values(LIBRARIES)) {
    fs.copyFileSync(path.join(tree, build), path.join(prebuilds, platform.prebuiltName(build)));
  }
  const env = { ...process.env };
  delete env.npm_config_build_from_source;
  const result = childProcess.spawnSync(runtime.path, [path.join(installed, 'scripts', 'install.js')], {
    cwd: installed,
    encoding: 'utf8',
    env,
  });
  if (result.status !== 0 || !fs.existsSync(path.join(installed, 'loaded.json'))) {
    throw new Error(`load_cost: the install step under ${runtime.label} recorded nothing:\n${result.stderr}`);
  }
}

// The floor, beside the package: the same index.js and library either way,
// once with a package.json that names only its main file, as the floor is
// defined, and once (floor B) with the package's own exports map, whose
// resolution by Node is a cost of its own; each entry it maps loads the
// library as directly as an entry can, the ES ones through createRequire
// as the package's own do.
function floorPackage(dir, name, exportsMap) {
  const floor = path.join(dir, 'node_modules', name);
  fs.mkdirSync(path.join(floor, 'build'), { recursive: true });
  fs.copyFileSync(paths.emptyAddon, path.join(floor, 'build', 'floor.node'));
  const manifest = { name, main: 'index.js' };
  if (exportsMap) manifest.exports = JSON.parse(fs.readFileSync(path.join(paths.root, 'package.json'), 'utf8')).exports;
  fs.writeFileSync(path.join(floor, 'package.json'), JSON.stringify(manifest, null, 2));
  const cjs = "'use strict';\n\nmodule.exports = require('./build/floor.node');\n";
  const esm = (entry) => `import { createRequire } from 'node:module';\n\nexport default createRequire(import.meta.url)('./${entry}');\n`;
  fs.writeFileSync(path.join(floor, 'index.js'), cjs);
  if (exportsMap) {
    fs.writeFileSync(path.join(floor, 'handoff.js'), cjs);
    fs.writeFileSync(path.join(floor, 'index.mjs'), esm('index.js'));
    fs.writeFileSync(path.join(floor, 'handoff.mjs'), esm('handoff.js'));
  }
}

function scratchDirectory(runtime, base) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-bench-load-'));
  installPackage(dir, runtime, { source: paths.root, tree: PREBUILT_TREE, name: 'exec-handoff' });
  if (base !== null) installPackage(dir, runtime, { source: base, tree: BASE_PREBUILT_TREE, name: BASE_NAME });
  floorPackage(dir, 'addon-floor', false);
  floorPackage(dir, 'addon-floor-exports', true);
  for (const { file, text } of [...REQUIRES, ...WHOLE, ...BASE_REQUIRES, ...BASE_WHOLE]) fs.writeFileSync(path.join(dir, file), text);
  fs.writeFileSync(path.join(dir, 'breakdown.cjs'), BREAKDOWN);
  return dir;
}

function spawn(runtime, args, what) {
  const result = childProcess.spawnSync(runtime.path, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 60_000 });
  if (result.error) throw result.error;
  if (result.status !== 0 || unexpectedOutput(result.stderr) !== '') {
    throw new Error(`load_cost: ${what} under ${runtime.label} ended with ${result.status ?? result.signal}:\n${result.stderr}`);
  }
  return result.stdout;
}

function requireSample(dir, runtime, variant) {
  const ns = Number(spawn(runtime, [path.join(dir, variant.file)], variant.label));
  if (!(ns > 0)) throw new Error(`load_cost: ${variant.label} under ${runtime.label} reported no time`);
  return ns;
}

// The whole process on a pipe; it must exit 0 with no output, as /bin/true
// does, and a handoff variant must have reached it: the exit status of a
// script that only loads the package would be 0 as well, so an exec that
// did not happen shows as output (Node's unhandled rejection) or status.
function wholeSample(dir, runtime, variant) {
  const result = childProcess.spawnSync(paths.timedRun, ['pipe', runtime.path, path.join(dir, variant.file)], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    timeout: 60_000,
  });
  if (result.error) throw result.error;
  const report = result.stderr.trimEnd().split('\n');
  const [wholeNs, status] = (report.pop() ?? '').split(' ').map(Number);
  if (result.status !== 0 || status !== 0 || report.length > 0 || unexpectedOutput(result.stdout) !== '') {
    throw new Error(`load_cost: ${variant.label} under ${runtime.label} ended with ${status}:\n${result.stderr}${result.stdout}`);
  }
  return wholeNs;
}

const hooksModuleLoader = (runtime) => !runtime.isBun;

function breakdownSample(dir, runtime, request) {
  return JSON.parse(spawn(runtime, [path.join(dir, 'breakdown.cjs'), request], `the breakdown of ${request}`));
}

const pairedRatio = (values, baselines) => median(values.map((value, at) => value / baselines[at]));

// The /bin/true exec really replaced the process: a variant that printed
// its pid and then exec'd /bin/true would be indistinguishable by status,
// so the proof is that the floor's and the package's runs alike exit 0 with
// nothing written while a failed exec writes its error.
async function run({ runtimes, short, rounds, log, base = null }) {
  const samples = short ? 2 : Math.max(rounds * 3, 21);
  log('  building the libraries as they ship');
  buildPrebuilt(paths.root, PREBUILT_TREE);
  if (base !== null) {
    log(`  building the libraries of ${base} as they ship`);
    buildPrebuilt(base, BASE_PREBUILT_TREE);
  }
  const requiresMeasured = base === null ? REQUIRES : [...REQUIRES, ...BASE_REQUIRES];
  const cells = runtimes.map((runtime) => ({
    runtime,
    dir: scratchDirectory(runtime, base),
    whole: [...WHOLE, ...(base === null ? [] : BASE_WHOLE)].filter((variant) => !variant.execve || runtime.hasExecve),
    requires: Object.fromEntries(requiresMeasured.map(({ key }) => [key, []])),
    wholes: {},
    breakdowns: { floor: [], main: [], handoff: [] },
  }));
  for (const cell of cells) cell.wholes = Object.fromEntries(cell.whole.map(({ key }) => [key, []]));
  try {
    for (const { dir, runtime, whole } of cells) {
      for (const variant of requiresMeasured) requireSample(dir, runtime, variant);
      for (const variant of whole) wholeSample(dir, runtime, variant);
    }
    for (let round = 0; round < samples; ++round) {
      for (const cell of cells) {
        const { runtime, dir } = cell;
        for (let at = 0; at < requiresMeasured.length; ++at) {
          const variant = requiresMeasured[(at + round) % requiresMeasured.length];
          cell.requires[variant.key].push(requireSample(dir, runtime, variant));
        }
        for (let at = 0; at < cell.whole.length; ++at) {
          const variant = cell.whole[(at + round) % cell.whole.length];
          cell.wholes[variant.key].push(wholeSample(dir, runtime, variant));
        }
        if (hooksModuleLoader(runtime)) {
          for (const [key, request] of [['floor', 'addon-floor'], ['main', 'exec-handoff'], ['handoff', 'exec-handoff/handoff']]) {
            cell.breakdowns[key].push(breakdownSample(dir, runtime, path.join(dir, 'node_modules', request)));
          }
        }
      }
      if (!short && (round + 1) % 5 === 0) log(`  ${round + 1} of ${samples} rounds`);
    }
  } finally {
    for (const { dir } of cells) fs.rmSync(dir, { recursive: true, force: true });
  }

  const goals = [];
  const requireRows = [];
  const wholeRows = [];
  const breakdownRows = [];
  for (const { runtime, whole, requires, wholes, breakdowns } of cells) {
    const against = (key, baseline) => pairedRatio(requires[key], requires[baseline]);
    // Floor B for a subpath is its own subpath: `./handoff` against `./handoff`.
    const floorBOf = (key) => (key.startsWith('handoff') ? 'floorExportsHandoff' : 'floorExports');
    for (const variant of requiresMeasured) {
      const packaged = variant.key.startsWith('main') || variant.key.startsWith('handoff');
      requireRows.push([
        runtime.label,
        variant.label,
        formatNumber(median(requires[variant.key]) / 1e6, 3),
        `${against(variant.key, 'floor').toFixed(2)}x`,
        packaged ? `${against(variant.key, floorBOf(variant.key)).toFixed(2)}x` : '—',
      ]);
    }
    goals.push(
      goal("`require('exec-handoff')`, in-process", runtime.label, against('main', 'floorExports'), 1.15, "≤ 1.15x floor B's require"),
      goal(
        "`require('exec-handoff/handoff')`, in-process, its library loaded",
        runtime.label,
        against('handoff', 'floorExportsHandoff'),
        1.3,
        "≤ 1.30x floor B's `./handoff` require",
      ),
    );
    if (!runtime.isBun) {
      goals.push(
        goal(
          "`require('exec-handoff/handoff')` against `require('node:child_process')`",
          runtime.label,
          against('handoff', 'childProcess'),
          1,
          "< `require('node:child_process')`",
        ),
      );
    }
    const wholeRatio = (key, baseline) => (wholes[baseline] === undefined ? null : pairedRatio(wholes[key], wholes[baseline]));
    for (const variant of whole) {
      const esm = variant.file.endsWith('.mjs');
      const vsFloor = wholeRatio(variant.key, esm ? 'floorEsm' : 'floor');
      const vsFloorB = variant.key.startsWith('handoff') ? wholeRatio(variant.key, esm ? 'floorBEsm' : 'floorB') : null;
      wholeRows.push([
        runtime.label,
        variant.label,
        formatNumber(median(wholes[variant.key]) / 1e6, 2),
        vsFloor === null ? '—' : `${vsFloor.toFixed(3)}x`,
        vsFloorB === null ? '—' : `${vsFloorB.toFixed(3)}x`,
      ]);
    }
    if (runtime.hasExecve) {
      goals.push(
        goal('whole process to /bin/true, `execvp`, CJS', runtime.label, wholeRatio('execvp', 'floor'), 1.01, '≤ 1.01x the floor + `process.execve`'),
        goal('whole process to /bin/true, `execvp`, ESM', runtime.label, wholeRatio('execvpEsm', 'floorEsm'), 1.01, '≤ 1.01x the ESM floor + `process.execve`'),
        goal('whole process to /bin/true, `handoff()`, CJS', runtime.label, wholeRatio('handoff', 'floorB'), 1.03, "≤ 1.03x floor B's `./handoff` + `process.execve`"),
        goal('whole process to /bin/true, `handoff()`, ESM', runtime.label, wholeRatio('handoffEsm', 'floorBEsm'), 1.03, "≤ 1.03x floor B's ESM `./handoff` + `process.execve`"),
      );
    }
    if (breakdowns.main.length > 0) {
      const names = new Set();
      for (const list of Object.values(breakdowns)) for (const sample of list) for (const name of Object.keys(sample)) names.add(name);
      const ordered = [...names].filter((name) => name !== 'total').sort().concat('total');
      for (const name of ordered) {
        const cell = (key) => {
          const values = breakdowns[key].map((sample) => sample[name] ?? 0);
          return values.every((value) => value === 0) ? '—' : formatNumber(median(values) / 1e6, 3);
        };
        breakdownRows.push([runtime.label, name, cell('floor'), cell('main'), cell('handoff')]);
      }
    }
    log(`  ${runtime.label}: require ${against('main', 'floor').toFixed(2)}x, handoff ${against('handoff', 'floor').toFixed(2)}x the floor`);
  }
  printTable(
    `Load cost in-process (median of ${samples} fresh processes, interleaved; ms)`,
    ['runtime', 'what', 'ms', "vs the floor's require, paired", "vs floor B's, paired (`./handoff` for handoff)"],
    requireRows,
    [
      'The floor: a package whose index.js requires a `.node` that registers nothing, built in this run. ' +
        "The package is laid out in node_modules as npm installs it, with the libraries linked as they ship as its prebuilt ones, and installed by the runtime that loads it (its install step's record of what loaded is then that runtime's).",
    ],
  );
  printTable(
    `Whole process to /bin/true on a pipe (median of ${samples} runs, interleaved; ms)`,
    ['runtime', 'what', 'ms', 'vs the floor + `process.execve` the same way, paired', "vs floor B's `./handoff` + `process.execve`, paired"],
    wholeRows,
    [
      "Every run is checked: exit status 0 and no output. Runtimes without `process.execve` have no floor row. Floor B is the floor's addon in a package with this package's exports map; `(base)` rows are the --base checkout, measured in the same rounds.",
    ],
  );
  if (breakdownRows.length > 0) {
    printTable(
      `Load by step (median of ${samples} hooked processes; ms, each step's own time)`,
      ['runtime', 'step', 'the floor', "`require('exec-handoff')`", "`require('exec-handoff/handoff')`"],
      breakdownRows,
      [
        "Hooked processes of their own: the hooks cost time, and they load part of Node's module code before the timing, so the totals are not the untimed figures. A module's row is its read, compile and run less the steps inside it; `dlopen` is the dynamic loader's mapping alone, `registration` what Node then does (the module's init among it); `checks` the file-system calls the package's own code makes on the way.",
      ],
    );
  }
  return { samples, requires: requireRows, whole: wholeRows, breakdown: breakdownRows, goals };
}

module.exports = { name: 'load', title: 'Load cost', everyHost: true, run };
