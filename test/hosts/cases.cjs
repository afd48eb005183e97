'use strict';

// What every host (Node on each platform, Bun, Deno) must do with the
// installed package, one case per run: `api` is what the entry file loaded
// (execvp, doNotCloseOnExit, handoff) and how ('require' or 'import').
// Outcomes go to stdout as JSON, or to the program the process is handed to;
// the runner (test/hosts/run.js) compares them with Node's on x64.
// Only node: modules are used, and no child process is started: under
// qemu-user a child runtime could not be executed.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const O_CLOEXEC = 0o2000000;

// Whether the kernel has `fd` marked close-on-exec.
function closeOnExec(fd) {
  const flags = /^flags:\s*([0-7]+)$/m.exec(fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'latin1'));
  return (Number.parseInt(flags[1], 8) & O_CLOEXEC) !== 0;
}

function outcome(call) {
  try {
    const value = call();
    return { returned: value === undefined ? 'undefined' : typeof value };
  } catch (error) {
    return {
      thrown: error instanceof Error ? error.constructor.name : typeof error,
      code: error?.code,
      message: error?.message,
    };
  }
}

async function settled(promise) {
  try {
    await promise;
    return { resolved: true };
  } catch (error) {
    return { rejected: error?.constructor?.name, code: error?.code, message: error?.message };
  }
}

// A descriptor Node opened (close-on-exec) on a file holding `text`.
function openedOn(text) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-host-')), 'kept');
  fs.writeFileSync(file, text);
  const fd = fs.openSync(file, 'r');
  fs.unlinkSync(file);
  fs.rmdirSync(path.dirname(file));
  return fd;
}

// The shell reports its pid, its $0, and for each descriptor named whether
// it is open and what it reads.
const REPORT =
  'printf "pid %s %s\\n" "$$" "$0"; for fd in "$@"; do ' +
  'if [ -e /proc/self/fd/$fd ]; then printf "fd %s open %s\\n" "$fd" "$(cat /proc/$$/fd/$fd)"; ' +
  'else printf "fd %s closed\\n" "$fd"; fi; done';

// A program the hand-over's PATH search is to find, in the last of a row of
// directories it must pass over: one missing (ENOENT), a file in the place
// of a directory (ENOTDIR), one with a same-named file that is not
// executable (EACCES); and one whose entry is a symbolic link loop (ELOOP),
// where every C library's search stops. The program is a script without
// `#!`, which the kernel refuses (ENOEXEC) and the search starts with
// /bin/sh, as glibc's execvp does and musl's does not. Made under the
// working directory, which the runner removes.
const SEARCHED = 'exec-handoff-searched';
function searchTree() {
  const dir = fs.mkdtempSync(path.join(process.cwd(), 'search-'));
  const at = (name) => path.join(dir, name);
  for (const name of ['denied', 'scripts', 'loop']) fs.mkdirSync(at(name));
  fs.writeFileSync(at('file'), '');
  fs.writeFileSync(path.join(at('denied'), SEARCHED), 'echo denied\n', { mode: 0o644 });
  fs.writeFileSync(path.join(at('scripts'), SEARCHED), 'printf "pid %s %s %s\\n" "$$" "$1" "$2"\n', { mode: 0o755 });
  fs.symlinkSync(SEARCHED, path.join(at('loop'), SEARCHED));
  return { missing: at('missing'), file: at('file'), denied: at('denied'), scripts: at('scripts'), loop: at('loop') };
}

const cases = {
  load(api) {
    return {
      exports: Object.keys(api.native),
      types: Object.values(api.native).map((value) => typeof value),
      handoff: typeof api.handoff,
    };
  },

  errors({ native }) {
    const { execvp, doNotCloseOnExit } = native;
    const own = new Error('from toJSON');
    const fd = openedOn('');
    const before = closeOnExec(fd);
    const rows = {
      'execvp: file not a string': outcome(() => execvp(42, [])),
      'execvp: args not an array': outcome(() => execvp('sh', 'sh')),
      'execvp: element an object': outcome(() => execvp('sh', [{ a: 1 }])),
      'execvp: zero byte': outcome(() => execvp('s\0h', ['sh'])),
      'execvp: no such program': outcome(() => execvp('exec-handoff-no-such-program', ['x'])),
      'execvp: not executable': outcome(() => execvp('/etc/passwd', ['passwd'])),
      'execvp: toJSON throws': (() => {
        try {
          execvp('sh', [{ toJSON() { throw own; } }]);
          return { returned: true };
        } catch (error) {
          return { sameObject: error === own, code: error.code };
        }
      })(),
      'doNotCloseOnExit: missing': outcome(() => doNotCloseOnExit()),
      'doNotCloseOnExit: a string': outcome(() => doNotCloseOnExit('1')),
      'doNotCloseOnExit: not an integer': outcome(() => doNotCloseOnExit(3.5)),
      'doNotCloseOnExit: out of range': outcome(() => doNotCloseOnExit(2 ** 32 + 3)),
      'doNotCloseOnExit: negative': outcome(() => doNotCloseOnExit(-1)),
      'doNotCloseOnExit: an open descriptor': {
        ...outcome(() => doNotCloseOnExit(fd)),
        before,
        after: closeOnExec(fd),
      },
    };
    fs.closeSync(fd);
    rows['doNotCloseOnExit: a closed descriptor'] = outcome(() => doNotCloseOnExit(fd));
    return rows;
  },

  async 'handoff-errors'({ handoff }) {
    return {
      'options not an object': await settled(handoff('sh', ['sh'], 5)),
      'keepFds not an array': await settled(handoff('sh', ['sh'], { keepFds: 'a' })),
      'keepFds entry not a number': await settled(handoff('sh', ['sh'], { keepFds: ['1'] })),
      'keepFds entry negative': await settled(handoff('sh', ['sh'], { keepFds: [-1] })),
      'no such program': await settled(handoff('exec-handoff-no-such-program', ['x'])),
      // A hand-over makes no stream the script never made: Node would set
      // O_NONBLOCK on the pipes of a stdout and stderr it made.
      'no such program, stdout and stderr never made': await (async () => {
        const flags = () => [1, 2].map((fd) => /^flags:\s*(\d+)$/m.exec(fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'latin1'))[1]);
        const before = flags();
        const outcome = await settled(handoff('exec-handoff-no-such-program', ['x']));
        return { ...outcome, flagsKept: JSON.stringify(flags()) === JSON.stringify(before) };
      })(),
    };
  },

  // The hand-over's own PATH search, where it fails: the same on every C
  // library, whose execvp would each give something else.
  async 'handoff-search'({ handoff }) {
    const tree = searchTree();
    const search = (...dirs) => settled(handoff(SEARCHED, [SEARCHED], { env: { PATH: dirs.join(':') } }));
    return {
      'denied only': await search(tree.denied),
      'past missing and a file to denied': await search(tree.missing, tree.file, tree.denied),
      'denied, then missing': await search(tree.denied, tree.missing),
      'missing, then a file': await search(tree.missing, tree.file),
      'a loop ends the search': await search(tree.loop, tree.scripts),
      'a name longer than NAME_MAX': await settled(handoff('x'.repeat(256), ['x'], { env: { PATH: tree.scripts } })),
    };
  },

  // Past every entry the search passes over, to a script without `#!`.
  async 'handoff-script'({ handoff, how }) {
    const tree = searchTree();
    process.stderr.write(`pid ${process.pid}\n`);
    await handoff(SEARCHED, [SEARCHED, `script-${how}`, 'second'], {
      env: { PATH: [tree.missing, tree.file, tree.denied, tree.scripts].join(':') },
    });
    return { resolved: 'handoff came back' };
  },

  // The program found on the PATH of the environment given, which is all
  // it gets, started in the directory given.
  async 'handoff-cwd-env'({ handoff, how }) {
    const dir = fs.mkdtempSync(path.join(process.cwd(), 'cwd-'));
    process.stderr.write(`pid ${process.pid}\n`);
    await handoff('sh', ['sh', '-c', 'printf "pid %s %s %s %s\\n" "$$" "$0" "$(pwd)" "$GREETING"', `cwd-env-${how}`], {
      env: { PATH: process.env.PATH, GREETING: 'grüße' },
      cwd: dir,
    });
    return { resolved: 'handoff came back' };
  },

  // No PATH in the environment: the default search path, and none added.
  async 'handoff-default-path'({ handoff, how }) {
    process.stderr.write(`pid ${process.pid}\n`);
    await handoff('sh', ['sh', '-c', 'printf "pid %s %s %s\\n" "$$" "$0" "$(wc -c < /proc/$$/environ)"', `default-path-${how}`], {
      env: {},
    });
    return { resolved: 'handoff came back' };
  },

  // A worker with a 1 MiB stack (where the host sets one) hands 150,000
  // arguments to a program: neither the library nor the C library's execvp
  // may put the argument vector on that stack.
  worker({ how }) {
    const source = `
      const { execvp, doNotCloseOnExit } = require('exec-handoff');
      const args = ['sh', '-c', 'printf "pid %s %s %s\\\\n" "$$" "$0" "$#"', 'worker-${how}'];
      while (args.length < 150000) args.push('x');
      doNotCloseOnExit(1);
      execvp('sh', args);
    `;
    process.stderr.write(`pid ${process.pid}\n`);
    return new Promise((resolve) => {
      const worker = new Worker(source, { eval: true, resourceLimits: { stackSizeMb: 1 } });
      worker.on('error', (error) => resolve({ workerThrew: error?.message }));
      worker.on('exit', () => resolve({ returned: 'execvp came back' }));
    });
  },

  // One descriptor kept, one left close-on-exec, stdout kept by hand.
  exec({ native, how }) {
    const kept = openedOn('kept-bytes');
    const dropped = openedOn('dropped-bytes');
    process.stderr.write(`pid ${process.pid}\n`);
    native.doNotCloseOnExit(1);
    native.doNotCloseOnExit(kept);
    native.execvp('sh', ['sh', '-c', REPORT, `exec-${how}`, String(kept), String(dropped)]);
    return { returned: 'execvp came back' };
  },

  // Output still queued in the process when the hand-over starts arrives
  // whole, before the program's own.
  async handoff({ handoff, how }) {
    const kept = openedOn('kept-bytes');
    process.stderr.write(`pid ${process.pid}\n`);
    process.stdout.write('x'.repeat(1 << 20));
    await handoff('sh', ['sh', '-c', `printf "\\n"; ${REPORT}`, `handoff-${how}`, String(kept)], {
      keepFds: [kept],
    });
    return { resolved: 'handoff came back' };
  },

  // From a worker, with the module loaded on this thread: the worker's 1 MiB
  // still queued arrives whole before the program's own, and the program has
  // this thread's nice value, set after the worker started, which only an
  // exec by this thread passes on.
  'handoff-worker'({ how }) {
    const { Worker } = require('node:worker_threads');
    const kept = openedOn('kept-bytes');
    const nice = Math.min(os.getPriority() + 3, 19);
    // Shell builtins only: the user's bare PATH has no cut. The 19th field
    // of the stat line is the nice value.
    const script = `printf "\\n"; ${REPORT}; read -r stat < /proc/$$/stat; set -- $stat; printf "nice %s\\n" "\${19}"`;
    const code = `
      const { parentPort } = require('node:worker_threads');
      const { handoff } = require('exec-handoff/handoff');
      parentPort.once('message', () => {
        process.stdout.write('x'.repeat(1 << 20));
        handoff('sh', ['sh', '-c', ${JSON.stringify(script)}, 'handoff-${how}', '${kept}'], { keepFds: [${kept}] })
          .catch((error) => parentPort.postMessage(String(error?.stack ?? error)));
      });
    `;
    return new Promise((resolve) => {
      const worker = new Worker(code, { eval: true });
      worker.on('online', () => {
        os.setPriority(nice);
        process.stderr.write(`pid ${process.pid} nice ${nice}\n`);
        // Under the emulator the threads' first exchange can take a second
        // (Node 22 and later load undici for it), the time a worker allows.
        setTimeout(() => worker.postMessage('start'), process.env.EXEC_HANDOFF_EMULATOR ? 3000 : 0);
      });
      worker.on('message', (stack) => resolve({ rejected: stack }));
      worker.on('error', (error) => resolve({ failed: String(error?.stack ?? error) }));
    });
  },
};

async function run(name, api) {
  const found = cases[name];
  if (!found) throw new Error(`no case ${name}; the cases are ${Object.keys(cases).join(', ')}`);
  const result = await found(api);
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

module.exports = { run, names: Object.keys(cases) };
