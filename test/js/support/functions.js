'use strict';

// Functions whose `name` is what a test needs: the module describes a
// function that fails to convert by its name.

function named(name) {
  const fn = function () {};
  Object.defineProperty(fn, 'name', { value: name });
  return fn;
}

// A function whose `name` getter throws `thrown`.
function nameThrows(thrown) {
  const fn = function () {};
  Object.defineProperty(fn, 'name', { get() { throw thrown; } });
  return fn;
}

module.exports = { named, nameThrows };
