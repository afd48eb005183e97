'use strict';

// The internal native library behind handoff(): one function, handover.
module.exports = require('./loader.js').load('handover');
