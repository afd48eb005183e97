'use strict';

// Node's error for a feature this platform or runtime lacks: the raw entry
// off Linux, a strategy's refusal of an option, a forced strategy that
// cannot run here.
function unavailable(message) {
  const error = new Error(message);
  error.code = 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM';
  return error;
}

module.exports = { unavailable };
