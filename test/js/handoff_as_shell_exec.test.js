'use strict';

// handoff() against the reference it imitates, a shell's `exec`: exec_probe
// is started once by `sh -c 'exec "$@"'` and once by a Node launcher that
// calls handoff(), with the same argument vector, environment, directory,
// umask, limits, signal settings and standard descriptors, and the two
// reports of what the probe inherited are compared field by field. Both
// launchers start under a parent that ignores some signals, blocks others
// (one of them pending), lowers the descriptor limit and passes a descriptor
// beyond the standard three, so that the few things Node resets at start-up,
// and nothing else, show up as differences, each asserted with both values.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths.js');

const startUnder = path.join(__dirname, 'fixtures', 'handoff', 'start_under.py');
const launcher = path.join(__dirname, 'fixtures', 'handoff', 'typical_launcher.js');

const { SIGHUP, SIGINT, SIGUSR2, SIGTERM, SIGURG } = os.constants.signals;
// Real-time signals by number: Node has no names for them.
const IGNORED_REALTIME = 36;
const BLOCKED_REALTIME = 37;

const signalNames = new Map();
for (const [name, number] of Object.entries(os.constants.signals)) {
  if (!signalNames.has(number)) signalNames.set(number, name);
}

function hardDescriptorLimit() {
  const result = spawnSync('sh', ['-c', 'ulimit -Hn'], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  return Number(result.stdout.trim());
}

// Words a shell would split or expand, and text beyond ASCII.
const PROBE_ARGS = ['plain', ' two  words ', '', 'é→😀', '$HOME', '-x', 'a=b'];

// What a sanitizer build's probe and library need in every environment.
function sanitizerEnvironment() {
  const env = {};
  for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

function launcherEnvironment() {
  return { PATH: process.env.PATH, LAUNCHER_ONLY: 'not for the program', ...sanitizerEnvironment() };
}

function conditions(dir) {
  const hard = hardDescriptorLimit();
  const { cpus } = JSON.parse(spawnSync(paths.execProbe, [], { encoding: 'utf8' }).stdout);
  const env = {
    PATH: `${paths.buildDir}${path.delimiter}${process.env.PATH}`,
    // dash exports PWD whatever it was given; given right, it is left alone.
    PWD: dir,
    EXEC_PROBE_REPORT: path.join(dir, 'report.json'),
    PROBE_SPACES: ' a  b ',
    PROBE_EMPTY: '',
    PROBE_TEXT: 'é→😀',
    PROBE_LINES: 'one\ntwo',
    PROBE_EQUALS: 'k=v=w',
    ...sanitizerEnvironment(),
  };
  return {
    env,
    cwd: dir,
    umask: 0o027,
    // As under nohup and for a background job of a script, plus one that
    // Node leaves alone.
    ignore: [SIGHUP, SIGINT, IGNORED_REALTIME],
    block: [SIGUSR2, SIGTERM, SIGURG, BLOCKED_REALTIME],
    // Its default is to be discarded: Node, unblocking it, drops it.
    pending: [SIGURG],
    limits: { NOFILE: [Math.min(256, Math.floor(hard / 2)), null], CORE: [0, null] },
    hardNoFile: hard,
    nice: 3,
    cpus: [cpus[0]],
    // Long enough never to fire, and its SIGALRM would end either launcher.
    alarmIn: 3600,
    noNewPrivs: true,
    parentDeathSignal: SIGTERM,
    winsize: [31, 97],
    extraFd: 5,
    extraPath: path.join(dir, 'extra.log'),
  };
}

// Runs `command` under the settings (with `overrides`) and returns the
// driver's account and the probe's report.
function start(settings, stdio, command, trace, overrides = {}) {
  fs.rmSync(settings.env?.EXEC_PROBE_REPORT ?? overrides.report, { force: true });
  const driverSettings = { ...settings, ...overrides, stdio, command };
  const result = spawnSync('python3', ['-B', startUnder, JSON.stringify(driverSettings)], {
    encoding: 'utf8',
    timeout: 60_000,
  });
  if (result.error) throw result.error;
  assert.equal(result.status, 0, `${trace}: driver status; stderr ${result.stderr}`);
  const driver = JSON.parse(result.stdout);
  assert.equal(driver.driver, result.pid, `${trace}: the driver is the test's child`);
  assert.equal(driver.status, 0, `${trace}: probe status; output ${JSON.stringify(driver.output)}`);
  const report = settings.env?.EXEC_PROBE_REPORT ?? overrides.report;
  const probe = JSON.parse(fs.readFileSync(report, overrides.encoding ?? 'utf8'));
  // Same process as the launcher the driver started, child of the driver.
  assert.equal(probe.pid, driver.child, `${trace}: the probe has the launcher's pid`);
  assert.equal(probe.ppid, driver.driver, `${trace}: the probe's parent is the driver`);
  return { driver, probe };
}

// The report as a flat map from a field's path to its value, with what
// legitimately differs between two runs replaced: process ids by their role,
// pipe, socket and terminal numbers by the order in which they first appear
// (so that two descriptors on one pipe still show as one), the environment
// as a map (a shell rebuilds it in an order of its own).
function fields({ probe, driver }) {
  const roles = new Map([
    [driver.child, 'self'],
    [driver.driver, 'parent'],
  ]);
  const labels = new Map();
  const counts = {};
  const target = (text) => {
    const kind = /^(pipe|socket):\[\d+\]$/.exec(text)?.[1] ?? (/^\/dev\/pts\/\d+$/.test(text) ? 'pty' : null);
    if (kind === null) return text;
    if (!labels.has(text)) {
      counts[kind] = (counts[kind] ?? 0) + 1;
      labels.set(text, `${kind}#${counts[kind]}`);
    }
    return labels.get(text);
  };
  const role = (id) => roles.get(id) ?? id;

  const env = {};
  for (const entry of probe.env) {
    const cut = entry.indexOf('=');
    const name = entry.slice(0, cut);
    env[name] = Object.hasOwn(env, name) ? [].concat(env[name], entry.slice(cut + 1)) : entry.slice(cut + 1);
  }
  const signals = Object.fromEntries(
    Object.entries(probe.signals).map(([number, disposition]) => [signalNames.get(Number(number)) ?? number, disposition]),
  );
  const descriptors = {};
  for (const [fd, state] of Object.entries(probe.descriptors)) {
    descriptors[fd] = { ...state, target: target(state.target) };
    if (state.terminal) {
      descriptors[fd].terminal = {
        ...state.terminal,
        foregroundGroup: role(state.terminal.foregroundGroup),
        session: role(state.terminal.session),
      };
    }
  }
  const shaped = {
    ...probe,
    pid: role(probe.pid),
    ppid: role(probe.ppid),
    pgrp: role(probe.pgrp),
    sid: role(probe.sid),
    env,
    signals,
    descriptors,
  };
  // The same targets as descriptors, unlabelled.
  delete shaped.fds;
  const flat = {};
  const walk = (value, prefix) => {
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      for (const [key, inner] of Object.entries(value)) walk(inner, prefix === '' ? key : `${prefix}.${key}`);
    } else {
      flat[prefix] = JSON.stringify(value);
    }
  };
  walk(shaped, '');
  return flat;
}

// Every field whose value differs, with [the shell's value, handoff()'s].
function differences(shell, node) {
  const [a, b] = [fields(shell), fields(node)];
  const out = {};
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    const value = (flat) => (flat[key] === undefined ? 'absent' : JSON.parse(flat[key]));
    if (a[key] !== b[key]) out[key] = [value(a), value(b)];
  }
  return out;
}

const O_LARGEFILE = 0o100000;
const NODE_MAJOR = Number(process.versions.node.split('.')[0]);

// `keep`: the launcher passes the inherited descriptor in keepFds.
// `reopened`: the standard descriptors on a terminal that the launcher made
// streams of (handoff() makes none): libuv opens the terminal anew for each.
// `elsewhere`: the launcher starts in another directory with another
// environment and gives the shell's as the env and cwd options. `devNull`:
// the standard descriptors the parent left closed.
const launches = [
  {
    stdio: 'pipes',
    label: 'pipes',
    rows: [
      { mode: 'quiet', keep: false },
      { mode: 'quiet', keep: true },
      { mode: 'streams', keep: true },
      { mode: 'worker', keep: true },
      { mode: 'quiet', keep: true, elsewhere: true },
      { mode: 'worker', keep: true, elsewhere: true },
    ],
  },
  {
    stdio: 'sockets',
    label: 'socket pairs',
    rows: [
      { mode: 'quiet', keep: false },
      { mode: 'quiet', keep: true },
      { mode: 'streams', keep: true },
    ],
  },
  {
    stdio: 'files',
    label: 'files',
    rows: [
      { mode: 'quiet', keep: true },
      { mode: 'streams', keep: true },
    ],
  },
  {
    stdio: 'closed',
    label: 'closed standard descriptors',
    rows: [
      { mode: 'quiet', keep: true, devNull: [0, 1, 2] },
    ],
  },
  {
    stdio: 'pty',
    label: 'a pseudo-terminal',
    rows: [
      // Nothing made: 0, 1 and 2 stay one open file, as under the shell.
      { mode: 'quiet', keep: false },
      { mode: 'quiet', keep: true },
      // console.log makes stdout alone, so 0 and 2 still share theirs; on
      // Node 18 and 20 its colour check makes stderr too.
      { mode: 'logs', keep: true, reopened: NODE_MAJOR >= 22 ? [1] : [1, 2] },
      { mode: 'streams', keep: true, reopened: [0, 1, 2] },
      { mode: 'raw', keep: true, reopened: [0, 1, 2] },
      { mode: 'worker', keep: true, reopened: [0, 1, 2] },
    ],
  },
];

// What differs for a row, as [the shell's value, handoff()'s].
function expectedDifferences(settings, shell, { keep, reopened = [], devNull = [] }) {
  const ascending = [...settings.block].sort((x, y) => x - y);
  // Node raises the soft descriptor limit to the hard one, sets every signal
  // below the real-time ones to its default and empties the signal mask
  // before any script runs, keeping no record of what it inherited.
  const expected = {
    'limits.NOFILE.soft': [String(settings.limits.NOFILE[0]), String(settings.hardNoFile)],
    mask: [ascending, []],
    pending: [settings.pending, []],
    'signals.SIGHUP': ['ignored', 'default'],
    'signals.SIGINT': ['ignored', 'default'],
  };
  // Node marks every descriptor it inherited below 16 close-on-exec at
  // start-up, as it does 0, 1 and 2: only keepFds passes one on.
  if (!keep) {
    for (const [field, value] of Object.entries(shell.probe.descriptors[settings.extraFd])) {
      expected[`descriptors.${settings.extraFd}.${field}`] = [value, 'absent'];
    }
  }
  // Node opens /dev/null, read-write, on each standard descriptor it finds
  // closed, so that no file of its own takes the number.
  for (const fd of devNull) {
    Object.assign(expected, {
      [`descriptors.${fd}.target`]: ['absent', '/dev/null'],
      [`descriptors.${fd}.flags`]: ['absent', `0${(O_LARGEFILE | fs.constants.O_RDWR).toString(8)}`],
      [`descriptors.${fd}.nonBlocking`]: ['absent', false],
      [`descriptors.${fd}.closeOnExec`]: ['absent', false],
      [`descriptors.${fd}.sharesWith`]: ['absent', -1],
    });
  }
  // libuv opens a terminal anew for each standard stream Node creates (so
  // that O_NONBLOCK stays its own) and puts that open file in place of the
  // inherited one; the kernel marks it O_LARGEFILE, as it does every file a
  // 64-bit process opens. A reopened descriptor shares its open file with no
  // other; the rest still share theirs with those not reopened.
  const descriptors = shell.probe.descriptors;
  const root = (fd) => (descriptors[fd].sharesWith === -1 ? fd : descriptors[fd].sharesWith);
  for (const fd of reopened) {
    const flags = Number.parseInt(descriptors[fd].flags, 8);
    if ((flags & O_LARGEFILE) === 0) {
      expected[`descriptors.${fd}.flags`] = [`0${flags.toString(8)}`, `0${(flags | O_LARGEFILE).toString(8)}`];
    }
  }
  for (const fd of [0, 1, 2]) {
    if (descriptors[fd] === undefined) continue;
    const sharer = reopened.includes(fd)
      ? -1
      : ([0, 1, 2].find((other) => other < fd && !reopened.includes(other) && root(other) === root(fd)) ?? -1);
    if (sharer !== descriptors[fd].sharesWith) {
      expected[`descriptors.${fd}.sharesWith`] = [descriptors[fd].sharesWith, sharer];
    }
  }
  return expected;
}

for (const { stdio, label, rows } of launches) {
  test(`handoff() over ${label} starts the program as a shell's exec does, but for what Node resets at start-up`, () => {
    const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-as-exec-')));
    try {
      const settings = conditions(dir);
      const shell = start(settings, stdio, ['sh', '-c', 'exec "$@"', 'sh', 'exec_probe', ...PROBE_ARGS], `sh over ${label}`);

      // The shell's probe got the settings, so that the comparison below
      // measures something.
      const { probe } = shell;
      assert.deepEqual(probe.argv, ['exec_probe', ...PROBE_ARGS]);
      assert.equal(probe.cwd, dir);
      assert.equal(probe.umask, '027');
      assert.equal(probe.nice, 3);
      assert.deepEqual(probe.cpus, settings.cpus);
      assert.equal(probe.timers.real, true);
      assert.equal(probe.noNewPrivs, 1);
      assert.equal(probe.parentDeathSignal, SIGTERM);
      assert.deepEqual(probe.mask, [...settings.block].sort((x, y) => x - y));
      assert.deepEqual(probe.pending, settings.pending);
      assert.equal(probe.signals[SIGHUP], 'ignored');
      assert.equal(probe.signals[IGNORED_REALTIME], 'ignored');
      assert.equal(probe.limits.NOFILE.soft, String(settings.limits.NOFILE[0]));
      assert.equal(probe.fds[settings.extraFd], settings.extraPath);
      if (stdio === 'pty') {
        assert.deepEqual([probe.descriptors[0].terminal.rows, probe.descriptors[0].terminal.cols], settings.winsize);
        assert.equal(probe.sid, probe.pid, 'the launcher leads the terminal session');
      }

      for (const row of rows) {
        const trace =
          `handoff() from a launcher in ${row.mode} mode over ${label}, ` +
          `keepFds ${row.keep ? 'with' : 'without'} the inherited descriptor` +
          (row.elsewhere ? ', the environment and directory given as options' : '');
        const keep = row.keep ? String(settings.extraFd) : 'none';
        // A launcher started elsewhere, with another environment (whose PATH
        // does not find the probe), hands over with env and cwd options.
        const options = row.elsewhere ? { env: settings.env, cwd: settings.cwd } : {};
        const overrides = row.elsewhere ? { cwd: os.tmpdir(), env: launcherEnvironment() } : {};
        const command = [process.execPath, launcher, row.mode, keep, JSON.stringify(options), 'exec_probe', ...PROBE_ARGS];
        const node = start(settings, stdio, command, trace, overrides);
        assert.deepEqual(differences(shell, node), expectedDifferences(settings, shell, row), trace);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test("with the default env, the program gets the process's environment block byte for byte", () => {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-as-exec-')));
  try {
    const report = path.join(dir, 'report.json');
    const { env, ...settings } = conditions(dir);
    // What a shell would rebuild: a value that is not UTF-8, a name given
    // twice, an entry without "=". The raw execvp keeps them, as CPython's
    // and Rust's do.
    const rawEnv = [
      `PATH=${env.PATH}`,
      `EXEC_PROBE_REPORT=${report}`,
      'BYTES=\xff\xfe',
      'DUP=first',
      'NO_EQUALS_SIGN',
      'DUP=second',
      ...Object.entries(sanitizerEnvironment()).map(([name, value]) => `${name}=${value}`),
    ];
    for (const thread of ['main', 'worker']) {
      const mode = thread === 'main' ? 'quiet' : 'worker';
      const command = [process.execPath, launcher, mode, 'none', '{}', 'exec_probe'];
      const { probe } = start({ ...settings, rawEnv }, 'pipes', command, thread, { report, encoding: 'latin1' });
      if (thread === 'main') {
        assert.deepEqual(probe.env, rawEnv, 'main thread: the block as it stands');
      } else {
        // A worker's process.env is a copy: decoded, one value a name, but
        // in the process's order.
        assert.deepEqual(
          probe.env,
          rawEnv.filter((entry) => entry.includes('=') && entry !== 'DUP=second').map((entry) =>
            entry === 'BYTES=\xff\xfe' ? 'BYTES=\xef\xbf\xbd\xef\xbf\xbd' : entry),
          'worker: its copy in the process order',
        );
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
