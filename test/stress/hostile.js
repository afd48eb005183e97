'use strict';

// Hostile values for the module's two functions, drawn from a seeded
// generator so that a failing seed replays exactly. Every value a generated
// trap, getter or toJSON throws is recorded in `thrown`, so a checker can
// tell the very value the script threw from anything else.

const { faultFunctions } = require('../js/support/fault_functions.js');

const STATUS_NAMES = new Set([
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected',
  'FunctionExpected', 'NumberExpected', 'BooleanExpected', 'ArrayExpected',
  'GenericFailure', 'PendingException', 'Cancelled', 'EscapeCalledTwice',
  'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull', 'Closing',
  'BigintExpected', 'DateExpected', 'ArrayBufferExpected',
  'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed',
  'Unknown',
]);

// xorshift32: small, fast and the same on every run for one seed.
function generator(seed) {
  let state = (seed >>> 0) || 0x9e3779b9;
  const next = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state;
  };
  const below = (n) => next() % n;
  const pick = (list) => list[below(list.length)];
  return { next, below, pick };
}

const HUGE = 8 * 1024 * 1024;

function makeHostile(seed, api) {
  const random = generator(seed);
  const thrown = new Set();
  const { below, pick } = random;
  let budget = 0; // huge strings per value, so memory stays bounded

  function throwing(kind) {
    const values = [
      () => new Error(`thrown ${kind}`),
      () => new TypeError(`thrown ${kind}`),
      () => `thrown string ${kind}`,
      () => below(1000),
      () => undefined,
      () => null,
      () => Symbol(`thrown ${kind}`),
      () => 10n ** 30n,
      () => ({ plain: kind }),
      () => Object.create(null),
      () => { const inner = new Error('inner'); thrown.add(inner); return { toString() { throw inner; } }; },
    ];
    const value = pick(values)();
    thrown.add(value);
    return value;
  }

  // A call into the module from inside a getter or trap: its own error is
  // either swallowed or left to propagate, which makes it the script's.
  function reenter() {
    const calls = [
      () => api.doNotCloseOnExit(-1),
      () => api.doNotCloseOnExit('x'),
      () => api.execvp('exec-handoff-no-such-program', ['a']),
      () => api.execvp('a\0b', []),
      () => api.execvp(string(), array(1)),
    ];
    const call = pick(calls);
    if (below(2) === 0) {
      try { call(); } catch { /* swallowed */ }
      return 'after reentry';
    }
    try {
      call();
    } catch (error) {
      thrown.add(error);
      throw error;
    }
    return 'no throw';
  }

  function string() {
    const choices = [
      () => '',
      () => 'exec-handoff-no-such-program',
      () => './missing',
      () => '/nonexistent/exec-handoff',
      () => 'a\0b',
      () => '\0',
      () => '\uD800 lone surrogate',
      () => '\uDFFF\uD800',
      () => 'emoji 😀 and é',
      () => 'x'.repeat(below(5000)),
      () => String.fromCharCode(...Array.from({ length: 1 + below(40) }, () => below(0x10000))),
      () => {
        if (budget <= 0) return 'y'.repeat(below(100));
        budget -= 1;
        return (below(2) ? 'h' : '\u00e9').repeat(HUGE + below(1024));
      },
    ];
    return pick(choices)();
  }

  function oddName() {
    const names = [
      () => ({ value: '' }),
      () => ({ value: 'x'.repeat(100000) }),
      () => ({ value: '\uD800' }),
      () => ({ value: 'with\0zero' }),
      () => ({ value: Symbol('name') }),
      () => ({ value: 42 }),
      () => ({ value: { toString() { return 'object name'; } } }),
      () => ({ get() { throw throwing('name getter'); } }),
      () => ({ get() { return reenter(); } }),
    ];
    return pick(names)();
  }

  function fn() {
    const bases = [
      () => function named() {},
      () => () => {},
      () => class Klass {},
      () => async function* gen() {},
      () => Math.max,
      () => (function () {}).bind(null),
    ];
    const f = pick(bases)();
    if (below(3) !== 0) {
      try {
        Object.defineProperty(f, 'name', { configurable: true, ...oddName() });
      } catch { /* some built-ins refuse */ }
    }
    return f;
  }

  function object(depth) {
    const shapes = [
      () => ({}),
      () => ({ a: 1, b: [1, 2, { c: 'd' }] }),
      () => { let o = {}; const root = o; for (let i = 0; i < 50 + below(150); i += 1) { o.next = {}; o = o.next; } return root; },
      () => { const o = { self: null }; o.self = o; return o; },
      () => ({ toJSON() { throw throwing('toJSON'); } }),
      () => ({ toJSON() { return reenter(); } }),
      () => ({ toJSON() { return undefined; } }),
      () => ({ toJSON() { return '\uD800'; } }),
      () => ({ big: 1n }),
      () => ({ get boom() { throw throwing('getter'); } }),
      () => ({ get again() { return reenter(); } }),
      () => new Proxy({}, trapsThatThrow()),
      () => new Proxy({ a: 1 }, { ownKeys() { return ['a', 'b']; }, get(t, k) { return k === 'b' ? reenter() : t[k]; } }),
      () => Object.create(null),
      () => new Date(NaN),
      () => new Map([[1, 2]]),
      () => new Uint8Array(16),
      () => Object.assign(Object.create({ inherited: 1 }), { [Symbol('k')]: 1 }),
      () => ({ nested: depth > 0 ? value(depth - 1) : 1 }),
    ];
    return pick(shapes)();
  }

  function trapsThatThrow() {
    const handler = {};
    for (const trap of ['get', 'has', 'ownKeys', 'getOwnPropertyDescriptor', 'getPrototypeOf', 'defineProperty']) {
      if (below(2) === 0) handler[trap] = () => { throw throwing(`trap ${trap}`); };
    }
    return handler;
  }

  function array(depth) {
    const shapes = [
      () => [],
      () => Array.from({ length: below(8) }, () => string()),
      () => Array.from({ length: below(8) }, () => value(depth - 1)),
      () => { const a = []; a[below(10)] = 'only one'; return a; },
      () => { const a = ['a']; a.length = 2 ** 32 - 1; return a; },
      () => { const a = ['a', 'b', 'c']; Object.defineProperty(a, 1, { get() { a.length = 0; return 'shrunk'; } }); return a; },
      () => { const a = ['a', 'b']; Object.defineProperty(a, 0, { get() { a.push('grown', 1n); return 'grew'; } }); return a; },
      () => { const a = ['a', 'b']; Object.defineProperty(a, 0, { get() { delete a[1]; return 'deleted'; } }); return a; },
      () => { const a = ['a', 'b']; Object.defineProperty(a, 1, { get() { throw throwing('element getter'); } }); return a; },
      () => { const a = ['a', 'b']; Object.defineProperty(a, 0, { get() { return reenter(); } }); return a; },
      () => new Proxy(['a', 'b'], trapsThatThrow()),
      () => new Proxy(Array(1 + below(1000)).fill('p'), { get(t, k) { return k === 'length' ? t.length : 'from proxy'; } }),
      () => { const a = ['a']; Object.setPrototypeOf(a, new Proxy([], trapsThatThrow())); a.length = 3; return a; },
    ];
    return pick(shapes)();
  }

  function value(depth = 2) {
    const kinds = [
      () => undefined,
      () => null,
      () => true,
      () => pick([0, -0, 1, -1, 0.5, NaN, Infinity, -Infinity, 2 ** 31, -(2 ** 31), 2 ** 32 + 3, Number.MAX_VALUE, Number.MIN_VALUE]),
      () => string(),
      () => Symbol(pick(['', 'desc', '\uD800'])),
      () => pick([0n, -1n, 2n ** 64n, -(2n ** 200n)]),
      () => fn(),
      () => object(depth),
      () => (depth > 0 ? array(depth) : []),
    ];
    return pick(kinds)();
  }

  // One call: which function, and its arguments (sometimes too few or too
  // many).
  function call() {
    budget = 1;
    const count = pick([0, 1, 1, 2, 2, 2, 3]);
    const args = [];
    if (below(2) === 0) {
      for (let i = 0; i < count; i += 1) args.push(value());
      return { name: 'doNotCloseOnExit', args };
    }
    // Mostly the right shapes, so that calls get past the first check and
    // into the element reads, the descriptions and the system call.
    const first = below(5) < 3 ? string() : value();
    const second = below(4) < 3 ? array(2) : value();
    args.push(first, second);
    if (count === 3) args.push(value());
    return { name: 'execvp', args: args.slice(0, Math.max(count, below(3))) };
  }

  return { call, thrown };
}

// Node-API functions for random fault plans of the fault-injection build:
// every function the injector wraps, so that one the module starts to call
// is fuzzed too, less these. The two exception queries end the process with
// the module's diagnostic when they fail, and so does napi_throw_error, the
// last resort of delivery, when the Error could not be thrown before it; a
// failed napi_delete_reference only keeps a reference alive (a leak the
// sanitizer run would rightly report); the other two run only while the
// library registers its exports.
const NOT_FAULTED = new Set([
  'napi_get_and_clear_last_exception', 'napi_is_exception_pending',
  'napi_throw_error',
  'napi_delete_reference',
  'napi_create_function', 'napi_define_properties',
]);
const FAULTABLE = faultFunctions().filter((name) => !NOT_FAULTED.has(name));

// A source of plans in the injector's syntax: one to three entries, each a
// returned status (0 to 23, or far out of range), an injected throw, or, for
// string reads, bytes that may be malformed UTF-8 or hold zeros.
function faultPlans(seed) {
  const { below, pick } = generator(seed ^ 0x5bd1e995);
  const hex = () => {
    const bytes = Array.from({ length: 1 + below(12) }, () =>
      pick([0x00, 0x41, 0x7f, 0x80, 0xbf, 0xc0, 0xc3, 0xa9, 0xe2, 0x82, 0xed, 0xa0, 0xf0, 0x9f, 0xf4, 0x90, 0xff, below(256)]));
    return bytes.map((b) => b.toString(16).padStart(2, '0')).join('');
  };
  return () => {
    const entries = [];
    for (let count = 1 + below(3); count > 0; count -= 1) {
      const name = pick(FAULTABLE);
      let times = pick(['', '', '*2', '*0']);
      const roll = below(10);
      let action;
      if (name === 'napi_get_value_string_utf8' && roll < 5) {
        action = `bytes:${hex()}`;
        // Bytes for every later read would turn the holes of a sparse list
        // of length 2^32 - 1 into four billion strings.
        if (times === '*0') times = '*2';
      } else if (roll < 8) action = `status:${pick([1, 2, 3, 5, 6, 8, 9, 10, 11, 17, 21, 22, 23, 1000, below(30)])}`;
      else action = `throw:${pick([1, 9, 10])}`;
      entries.push(`${name}@${1 + below(6)}${times}=${action}`);
    }
    return entries.join(';');
  };
}

// The engine's own errors when it turns a thrown value into a string for the
// message of the wrapping Error (a thrown Symbol, an object with no way to a
// primitive): that exception is JavaScript's and wins at delivery.
const COERCION_MESSAGES = new Set([
  'Cannot convert a Symbol value to a string',
  'Cannot convert object to primitive value',
]);

// What a call may end in: the value it returned (undefined), the very value
// the script threw, an Error whose own `code` is a status name, or the
// engine's own error while describing the offending value or stringifying a
// thrown one. Returns a reason when the outcome is none of these.
// Under a fault plan, the injector's own Error("injected") is the host's
// exception and must come through as it is. doNotCloseOnExit returns
// undefined when it is given an open descriptor; execvp, which can only fail
// here, may return only when the plan refuses napi_throw, or the setting
// of the Error's code, the way an environment that can no longer run
// JavaScript does (PendingException or 23 with nothing pending): any other
// return is a failure reported as success.
function judge(outcome, thrown, { faults = false, plan = '', name = 'execvp' } = {}) {
  if (!outcome.threw) {
    if (outcome.value !== undefined) return `returned ${String(outcome.value)}`;
    if (name === 'doNotCloseOnExit') return null;
    return faults && /(^|;)napi_(throw|set_named_property)@[^;=]*=status:(10|23)(;|$)/.test(plan)
      ? null
      : 'execvp returned undefined';
  }
  const error = outcome.error;
  if (thrown.has(error)) return null;
  if (faults && error instanceof Error && !Object.hasOwn(error, 'code') && error.message === 'injected') {
    return null;
  }
  // A plan that answers the code's string creation with napi_ok but no
  // value has the host build the Error without a code.
  if (faults && error instanceof Error && !Object.hasOwn(error, 'code') &&
      /(^|;)napi_create_string_utf8@[^;=]*=status:0(;|$)/.test(plan)) {
    return null;
  }
  if (error instanceof Error && Object.hasOwn(error, 'code')) {
    if (STATUS_NAMES.has(error.code) && typeof error.message === 'string') return null;
    return `Error with code ${String(error.code)}`;
  }
  if (error instanceof TypeError && COERCION_MESSAGES.has(error.message)) return null;
  return `unexpected throw: ${describe(error)}`;
}

function describe(value) {
  try {
    if (value instanceof Error) return `${value.constructor.name}: ${value.message}`;
    return `${typeof value} ${String(value).slice(0, 200)}`;
  } catch {
    return typeof value;
  }
}

module.exports = { makeHostile, faultPlans, judge, STATUS_NAMES };
