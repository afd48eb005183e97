'use strict';

// Preloaded (NODE_OPTIONS=--require) into an arm64 Node running under
// qemu-user on an x64 machine without binfmt_misc: there the kernel cannot
// start an arm64 program, so a child started as process.execPath (the
// install step's load check does this) is started through the emulator
// instead, as binfmt_misc would. Programs of the machine's own architecture
// are left alone. The line qemu itself prints when the program it runs dies
// of a signal is taken out of a synchronous child's stderr: it is the
// emulator's, and no arm64 machine prints it.

const childProcess = require('node:child_process');

const QEMU_SIGNAL_LINE = /^qemu: uncaught target signal \d+ \([^)]*\) - core dumped\n/m;

const emulator = process.env.EXEC_HANDOFF_EMULATOR?.split('\n');
if (emulator && emulator.length > 0 && emulator[0] !== '') {
  for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) {
    const original = childProcess[name];
    childProcess[name] = function (file, ...rest) {
      if (file !== process.execPath) return original.call(this, file, ...rest);
      const args = Array.isArray(rest[0]) ? rest.shift() : [];
      const result = original.call(this, emulator[0], [...emulator.slice(1), file, ...args], ...rest);
      if (name === 'spawnSync' && typeof result?.stderr === 'string') {
        result.stderr = result.stderr.replace(QEMU_SIGNAL_LINE, '');
      }
      return result;
    };
  }
}
