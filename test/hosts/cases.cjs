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
    };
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
