'use strict';

// The native exports object itself: `execvp` and `doNotCloseOnExit`.
module.exports = require('./lib/loader.js').load('main');
