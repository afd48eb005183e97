'use strict';

// The package's native libraries, by the name the loader takes, and where
// the package's own files lie: what the fast way (loader.js) and the careful
// way (diagnosis.js) both go by.

const path = require('node:path');

const LIBRARIES = {
  main: { noun: 'the native library', build: 'exec_handoff.node', prebuilt: 'exec-handoff.node' },
  handover: {
    noun: 'the native hand-over library',
    build: 'exec_handoff_handover.node',
    prebuilt: 'exec-handoff-handover.node',
  },
};

// In the package this file lies in lib/load/. A bundler that inlines it
// gives it the bundle's directory instead, whose parent is then named as
// the place looked at (the app's own directory, for dist/), or, in an ES
// module bundle, none at all.
function packageRoot() {
  if (typeof __dirname !== 'string') return undefined;
  const inPackage = path.basename(__dirname) === 'load' && path.basename(path.dirname(__dirname)) === 'lib';
  return inPackage ? path.join(__dirname, '..', '..') : path.join(__dirname, '..');
}
const root = packageRoot();

module.exports = { LIBRARIES, root };
