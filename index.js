'use strict';

// The native exports object itself: `execvp` and `doNotCloseOnExit`. On an
// OS other than Linux no library is looked for, and the two functions say
// where to turn instead.
module.exports = process.platform === 'linux' ? require('./lib/load/loader.js').load('main') : require('./lib/load/unavailable.js');
