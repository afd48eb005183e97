'use strict';

// The internal native library behind handoff(): the native call, handover,
// and the mailboxes through which a worker's hand-over goes to the main
// thread (relay_main.js, relay_worker.js).
module.exports = require('./loader.js').load('handover');
