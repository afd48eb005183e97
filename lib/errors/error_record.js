'use strict';

// A thrown value as a record that a structured clone carries whole, and the
// value made again from it on the other thread. A structured clone keeps an
// Error's message and stack only: the `code`, `errno`, `syscall`, `path`,
// `fd` and `cause` that callers read would be lost. The record keeps every
// own string-keyed property with its attributes, errors among the values
// (a `cause`, an AggregateError's `errors`) as records of their own, by
// index, so that a cycle (an error that is its own cause) comes back as one.
// Errors deeper inside another object (a plain object holding one) come as
// the structured clone makes them: message and stack.
// What no clone can carry (a function, a symbol, an object holding one) is
// left out.

const { isNativeError } = require('node:util').types;

// The built-in classes an error can be remade as, nearest first: a subclass
// comes back as the built-in class it extends, its name kept as a property.
const BUILT_IN = [AggregateError, EvalError, RangeError, ReferenceError, SyntaxError, TypeError, URIError, Error];

const isError = (value) => isNativeError(value) || value instanceof Error;

function baseOf(error) {
  const base = BUILT_IN.find((constructor) => error instanceof constructor);
  return base === undefined ? 'Error' : base.name;
}

function cloneable(value) {
  if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
    return typeof value !== 'symbol';
  }
  try {
    structuredClone(value);
    return true;
  } catch {
    return false;
  }
}

// Reads a property as the caller would; a getter that throws leaves it out.
function readOwn(error, descriptor) {
  if ('value' in descriptor) return { ok: true, value: descriptor.value };
  if (descriptor.get === undefined) return { ok: true, value: undefined };
  try {
    return { ok: true, value: Reflect.apply(descriptor.get, error, []) };
  } catch {
    return { ok: false };
  }
}

function recordOf(thrown) {
  if (!isError(thrown)) return { value: cloneable(thrown) ? thrown : String(thrown) };
  const errors = [];
  const index = new Map();
  // An error by its index, a list (an AggregateError's `errors`) element by
  // element, anything else as it stands if a clone carries it (null if not).
  const encode = (value) => {
    if (isError(value)) return { error: add(value) };
    if (Array.isArray(value)) return { list: Array.from(value, (element) => encode(element) ?? { plain: undefined }) };
    return cloneable(value) ? { plain: value } : null;
  };
  const add = (error) => {
    if (index.has(error)) return index.get(error);
    const at = errors.length;
    index.set(error, at);
    const entry = { base: baseOf(error), extensible: Object.isExtensible(error), properties: [] };
    errors.push(entry);
    if (!Object.hasOwn(error, 'name') && error.name !== entry.base && typeof error.name === 'string') {
      entry.properties.push({ key: 'name', value: { plain: error.name }, enumerable: false, writable: true, configurable: true });
    }
    for (const key of Reflect.ownKeys(error)) {
      if (typeof key !== 'string') continue;
      const descriptor = Reflect.getOwnPropertyDescriptor(error, key);
      const read = readOwn(error, descriptor);
      if (!read.ok) continue;
      const value = encode(read.value);
      if (value === null) continue;
      entry.properties.push({
        key,
        value,
        accessor: !('value' in descriptor),
        enumerable: descriptor.enumerable,
        writable: 'value' in descriptor ? descriptor.writable : descriptor.set !== undefined,
        configurable: descriptor.configurable,
      });
    }
    return at;
  };
  add(thrown);
  return { errors };
}

// An accessor the fresh error has of its own (V8 makes `stack` one from
// Node 22 on) is given the value through its setter, so that the error has
// the shape the host gives its errors; any other property is defined as it
// was recorded, an accessor as a data property that can be set if it had a
// setter.
function fromRecord(record) {
  if (!Object.hasOwn(record, 'errors')) return record.value;
  const made = record.errors.map(({ base }) => {
    const constructor = BUILT_IN.find((candidate) => candidate.name === base) ?? Error;
    return constructor === AggregateError ? new AggregateError([]) : new constructor();
  });
  const decode = (value) => {
    if (Object.hasOwn(value, 'error')) return made[value.error];
    if (Object.hasOwn(value, 'list')) return value.list.map(decode);
    return value.plain;
  };
  record.errors.forEach(({ properties }, at) => {
    const error = made[at];
    const recorded = new Set();
    for (const { key, value, accessor, enumerable, writable, configurable } of properties) {
      recorded.add(key);
      const given = decode(value);
      const own = Reflect.getOwnPropertyDescriptor(error, key);
      if (accessor && own?.set !== undefined) {
        Reflect.apply(own.set, error, [given]);
        Object.defineProperty(error, key, { enumerable, configurable });
      } else {
        Object.defineProperty(error, key, { value: given, enumerable, writable, configurable });
      }
    }
    // The fresh error's own stack and an AggregateError's empty list are
    // not the thrown error's.
    for (const key of Reflect.ownKeys(error)) if (!recorded.has(key)) delete error[key];
  });
  record.errors.forEach(({ extensible }, at) => {
    if (!extensible) Object.preventExtensions(made[at]);
  });
  return made[0];
}

module.exports = { recordOf, fromRecord };
