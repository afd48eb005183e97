'use strict';

// Argument errors with the codes and wording of Node's own validators
// (ERR_INVALID_ARG_TYPE, ERR_INVALID_ARG_VALUE, ERR_OUT_OF_RANGE), which
// Node does not export, so that a caller of handoff() reads what fs and
// child_process would have said.

// A built-in: loading it at an error opens no file.
const inspect = (...args) => require('node:util').inspect(...args);

function withCode(error, code) {
  Object.defineProperty(error, 'code', { value: code, enumerable: true, writable: true, configurable: true });
  return error;
}

// Node calls a name with a dot in it a property, any other an argument.
const kind = (name) => (name.includes('.') ? 'property' : 'argument');

// How Node shows the value it received after "Received ".
function received(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  switch (typeof value) {
    case 'bigint':
      return `type bigint (${value}n)`;
    case 'number':
      if (value === 0) return 1 / value === -Infinity ? 'type number (-0)' : 'type number (0)';
      return `type number (${value})`;
    case 'boolean':
      return `type boolean (${value})`;
    case 'symbol':
      return `type symbol (${String(value)})`;
    case 'function':
      return `function ${value.name}`;
    case 'object':
      if (value.constructor && 'name' in value.constructor) return `an instance of ${value.constructor.name}`;
      return inspect(value, { depth: -1 });
    default: {
      let shown = value;
      if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
      return shown.includes("'") ? `type string (${JSON.stringify(shown)})` : `type string ('${shown}')`;
    }
  }
}

// `expected`: 'string', 'object', 'number' (of type ...) or 'Array' (an
// instance of Array), as Node's validators name them.
function invalidArgType(name, expected, value) {
  const wanted = /^[A-Z]/.test(expected) ? `an instance of ${expected}` : `of type ${expected}`;
  return withCode(
    new TypeError(`The "${name}" ${kind(name)} must be ${wanted}. Received ${received(value)}`),
    'ERR_INVALID_ARG_TYPE',
  );
}

function invalidArgValue(name, value, reason) {
  let shown = inspect(value);
  if (shown.length > 128) shown = `${shown.slice(0, 128)}...`;
  return withCode(
    new TypeError(`The ${kind(name)} '${name}' ${reason}. Received ${shown}`),
    'ERR_INVALID_ARG_VALUE',
  );
}

function outOfRange(name, range, value) {
  let shown = inspect(value);
  if (Number.isInteger(value) && Math.abs(value) > 2 ** 32) {
    shown = String(value).replace(/(\d)(?=(\d{3})+$)/g, '$1_');
  }
  return withCode(
    new RangeError(`The value of "${name}" is out of range. It must be ${range}. Received ${shown}`),
    'ERR_OUT_OF_RANGE',
  );
}

module.exports = { invalidArgType, invalidArgValue, outOfRange };
