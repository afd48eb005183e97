'use strict';

// The internal native library behind handoff(): one function, handOver.
module.exports = require('./loader.js').load('handover');
