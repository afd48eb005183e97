'use strict';

// Where the test suite finds what the build made. EXEC_HANDOFF_TEST_BUILD
// points the suite at another build tree (a sanitizer build, say); the
// default is the tree scripts/build.js writes. EXEC_HANDOFF_TEST_PROBE names
// another exec_probe: under qemu-user an arm64 suite execs into the x64 one,
// which the kernel runs natively.

const path = require('node:path');

const root = path.join(__dirname, '..', '..', '..');
const buildDir = process.env.EXEC_HANDOFF_TEST_BUILD
  ? path.resolve(process.env.EXEC_HANDOFF_TEST_BUILD)
  : path.join(root, 'build');

module.exports = {
  root,
  buildDir,
  // The package entry, as users require it.
  packageEntry: root,
  shipped: path.join(buildDir, 'exec_handoff.node'),
  fault: path.join(buildDir, 'exec_handoff_fault.node'),
  // handoff()'s own library and its fault-injection build.
  handover: path.join(buildDir, 'exec_handoff_handover.node'),
  handoverFault: path.join(buildDir, 'exec_handoff_handover_fault.node'),
  reversedOrder: path.join(buildDir, 'exec_handoff_test_order.node'),
  execProbe: process.env.EXEC_HANDOFF_TEST_PROBE
    ? path.resolve(process.env.EXEC_HANDOFF_TEST_PROBE)
    : path.join(buildDir, 'exec_probe'),
};
