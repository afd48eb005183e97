'use strict';

// ELF headers read in the byte order the file declares (EI_DATA), by the
// loader's own reader (lib/load/platform.js) and by the pack step's checks
// (scripts/elf.js): s390x is big-endian, and a field read in the wrong order
// gives a wrong machine, wrong offsets and so a wrong "cut short". Each row
// is a small shared library made with Debian's cross compiler for that CPU.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const elf = require('../../scripts/elf.js');
const platform = require('../../lib/load/platform.js');
const { which } = require('../support/bare-env.js');

const ROWS = [
  { arch: 'arm', compiler: 'arm-linux-gnueabihf-g++-12', machine: 40, name: 'ARM (arm)', bits: 32, littleEndian: true },
  { arch: 'ppc64', compiler: 'powerpc64le-linux-gnu-g++-12', machine: 21, name: 'PowerPC64 (ppc64)', bits: 64, littleEndian: true },
  { arch: 's390x', compiler: 's390x-linux-gnu-g++-12', machine: 22, name: 'IBM S/390 (s390x)', bits: 64, littleEndian: false },
];
const HOST_NAME = { x64: 'x86-64 (x64)', arm64: 'AArch64 (arm64)' }[process.arch];

for (const row of ROWS) {
  const { arch, compiler } = row;
  test(`a linux-${arch} library's headers read in its own byte order`, {
    skip: which(compiler) ? false : `${compiler} is not on PATH (apt-get install g++-12-${compiler.slice(0, -'-g++-12'.length)})`,
  }, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-byte-order-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'library.so');
    fs.writeFileSync(path.join(dir, 'library.cpp'), 'extern "C" int exec_handoff_probe() { return 1; }\n');
    const env = { ...process.env };
    delete env.LD_PRELOAD;
    const built = spawnSync(compiler, ['-shared', '-fPIC', '-O1', '-Wl,-z,now', '-o', file, path.join(dir, 'library.cpp')], {
      encoding: 'utf8',
      env,
    });
    assert.equal(built.status, 0, built.stderr);
    const bytes = fs.readFileSync(file);
    assert.equal(bytes[5], row.littleEndian ? 1 : 2, 'EI_DATA as the compiler wrote it');

    const { headers, problem } = platform.readHeaders(file);
    assert.equal(problem, undefined);
    assert.deepEqual(
      { machine: headers.machine, bits: headers.bits, littleEndian: headers.littleEndian, type: headers.type },
      { machine: row.machine, bits: row.bits, littleEndian: row.littleEndian, type: 3 },
    );
    // The section header table ends the file: its offset, entry size and
    // count, read in the wrong order, would put its end anywhere else.
    const cut = path.join(dir, 'cut.so');
    fs.writeFileSync(cut, bytes.subarray(0, bytes.length - 1));
    assert.deepEqual(platform.readHeaders(cut), {
      problem: `it is cut short: its section header table ends at byte ${bytes.length}, and the file has ${bytes.length - 1} bytes`,
    });
    if (HOST_NAME) {
      assert.equal(platform.libraryProblem(file), `it is built for ${row.name}, and this machine is ${HOST_NAME}`);
    }

    const info = elf.inspect(file);
    const own = elf.platformOf(arch);
    assert.equal(info.machine, own.machine);
    assert.equal(info.data, own.data);
    assert.ok(info.exports.includes('exec_handoff_probe'), JSON.stringify(info.exports));
    // The same library held to another CPU's floors: the machine and the
    // byte order are both named when they differ.
    const other = arch === 's390x' ? 'ppc64' : 's390x';
    const found = elf.problems(info, { arch: other });
    assert.ok(found.includes(`is built for ${own.machine}, not ${elf.platformOf(other).machine}`), found.join('\n'));
    assert.equal(found.includes(`is ${own.data}, not ${elf.platformOf(other).data}`), own.data !== elf.platformOf(other).data, found.join('\n'));
  });
}
