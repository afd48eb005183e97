'use strict';

// What every benchmark shares: the paths, the baselines' build, statistics,
// child processes that report JSON, and the printed tables.

const fs = require('node:fs');
const path = require('node:path');
const childProcess = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const benchDir = path.join(root, 'bench');
const buildDir = path.join(root, 'build-bench');

const paths = {
  root,
  benchDir,
  buildDir,
  module: root, // index.js: the package's own entry
  handoffModule: path.join(root, 'handoff.js'), // exec-handoff/handoff
  library: path.join(root, 'build', 'exec_handoff.node'),
  noopAddon: path.join(buildDir, 'bench_noop.node'),
  emptyAddon: path.join(buildDir, 'bench_empty.node'),
  cFloorAddon: path.join(buildDir, 'bench_c_floor.node'),
  fcntlPair: path.join(buildDir, 'fcntl_pair'),
  startStamp: path.join(buildDir, 'start_stamp'),
  timedRun: path.join(buildDir, 'timed_run'),
  // A path with a slash that does not exist: execvp skips the PATH search
  // and the kernel fails the open before it looks at the arguments.
  missingProgram: '/nonexistent/exec-handoff-bench/program',
};

function run(command, args, options = {}) {
  const result = childProcess.spawnSync(command, args, {
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
    ...options,
  });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(
      `${command} ${args.join(' ').slice(0, 200)} exited with ` +
        `${result.status ?? result.signal}\n${result.stderr}`,
    );
  }
  return result.stdout;
}

// The baselines are built in their own tree so the library's build stays as
// the project configures it; the same lock as every other build.
function buildBaselines() {
  if (!fs.existsSync(path.join(root, 'node_modules', 'node-api-headers'))) {
    throw new Error('node-api-headers missing: run npm install first');
  }
  const locked = (args) => run('flock', ['/tmp/eh-build.lock', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) {
    locked(['cmake', '-S', benchDir, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release']);
  }
  locked(['cmake', '--build', buildDir]);
}

function requireLibrary() {
  if (!fs.existsSync(paths.library)) {
    throw new Error(`${paths.library} missing: run npm install (or npm run build) first`);
  }
}

// What a variant printed on stderr, less the warning Node prints for an
// experimental API such as process.execve (it may or may not come out
// before the exec, depending on the release).
function unexpectedOutput(stderr) {
  return stderr
    .split('\n')
    .filter((line) => line !== '' && !/ExperimentalWarning|--trace-warnings/.test(line))
    .join('\n');
}

function median(values) {
  if (values.length === 0) throw new Error('median of no values');
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Runs `node file --measure` under the given runtime with a JSON request and
// takes one JSON line back: the in-process half of a benchmark. `env`, if
// given, is the child's whole environment.
function measureInChild(runtime, file, request, nodeOptions = [], env = undefined) {
  const stdout = run(runtime.path, [...nodeOptions, file, '--measure', JSON.stringify(request)], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env,
  });
  return JSON.parse(stdout.trim().split('\n').pop());
}

// The child's side of measureInChild.
function childRequest() {
  const at = process.argv.indexOf('--measure');
  return at === -1 ? null : JSON.parse(process.argv[at + 1]);
}

function reply(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

// The child's side for a measure that awaits (a handoff() call does): the
// reply, or the failure on stderr and a failed exit.
function replyWhenDone(promise) {
  promise.then(reply, (error) => {
    process.stderr.write(`${error.stack ?? error}\n`);
    process.exitCode = 1;
  });
}

function formatNumber(value, digits = 1) {
  if (value === null || value === undefined || Number.isNaN(value)) return '—';
  if (typeof value === 'string') return value;
  return value.toLocaleString('en-US', {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  });
}

function ratio(value, baseline) {
  // A slope from noisy samples can come out at or below zero: no ratio then.
  if (value === null || baseline === null || !(baseline > 0) || !(value > 0)) return '—';
  return `${(value / baseline).toFixed(2)}x`;
}

// µs per call of handoff(file, [file], options), each call checked to fail
// with the code `expected`: a hand-over that succeeds ends the process, so
// the costs of handoff()'s options are measured on calls that fail.
async function timeFailingHandoffs(handoff, file, options, calls, expected) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) {
    const error = await handoff(file, [file], options).catch((caught) => caught);
    if (error?.code !== expected) throw new Error(`bench: expected ${expected}, got ${error?.code}: ${error?.message}`);
  }
  return Number(process.hrtime.bigint() - start) / calls / 1e3;
}

// A table as GitHub Markdown, so the README can take the run's output as it
// stands.
function printTable(title, headers, rows, notes = []) {
  const lines = [`\n### ${title}\n`];
  lines.push(`| ${headers.join(' | ')} |`);
  lines.push(`|${headers.map((_, i) => (i === 0 ? '---' : '---:')).join('|')}|`);
  for (const row of rows) lines.push(`| ${row.join(' | ')} |`);
  for (const note of notes) lines.push(`\n${note}`);
  process.stdout.write(lines.join('\n') + '\n');
}

module.exports = {
  paths,
  run,
  buildBaselines,
  requireLibrary,
  unexpectedOutput,
  median,
  measureInChild,
  childRequest,
  reply,
  replyWhenDone,
  formatNumber,
  ratio,
  printTable,
  timeFailingHandoffs,
};
