'use strict';

// The main native library's exports object: `execvp` and `doNotCloseOnExit`.
module.exports = require('./loader.js').load('main');
