'use strict';

// The platforms a prebuilt library ships for, and where it sits in the
// package. The loader, the install step and the pack step all choose the
// directory here, so that they never disagree.

const path = require('node:path');

const SUPPORTED = ['linux-x64', 'linux-arm64'];

function current() {
  return `${process.platform}-${process.arch}`;
}

function isSupported(platform = current()) {
  return SUPPORTED.includes(platform);
}

// prebuilds/linux-arm64 and the like, under the package root.
function prebuiltDir(root, platform = current()) {
  return path.join(root, 'prebuilds', platform);
}

// The build names its files as CMake targets (exec_handoff.node); the package
// ships them under the package's own spelling (exec-handoff.node).
function prebuiltName(buildName) {
  return buildName.replace(/_/g, '-');
}

module.exports = { SUPPORTED, current, isSupported, prebuiltDir, prebuiltName };
