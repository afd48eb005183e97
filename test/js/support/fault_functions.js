'use strict';

// The Node-API functions the fault injector wraps, as its one list
// (test/fault/napi_functions.def) names them: FAULT_FN(...),
// FAULT_FN_STRING_READ(...) and FAULT_FN_NO_ENV(...) entries, in name order.

const fs = require('node:fs');
const path = require('node:path');

const DEF = path.join(__dirname, '..', '..', 'fault', 'napi_functions.def');

function faultFunctions() {
  const text = fs.readFileSync(DEF, 'utf8');
  const names = [...text.matchAll(/^FAULT_FN(?:_STRING_READ|_NO_ENV)?\((napi_[a-z_0-9]+),/gm)].map((m) => m[1]);
  return [...new Set(names)].sort();
}

module.exports = { faultFunctions };
