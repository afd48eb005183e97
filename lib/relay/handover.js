'use strict';

// The internal native library behind handoff(): the native call, handover,
// and the mailboxes through which a worker's hand-over goes to the main
// thread (main.js, worker.js).
module.exports = require('../load/loader.js').load('handover');
