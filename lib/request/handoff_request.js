'use strict';

// The checks every strategy of handoff() shares: its arguments read once,
// into a request that the chosen strategy receives already checked, so that
// each strategy fails on bad input the same way and before it does anything.

// As relay.js tells it, without loading the relay.
const onMainThread = process.chdir?.disabled !== true;

// The entrypoint options' checks run only for a call that gives one: most
// launchers give none. Their module is loaded with this one, as every
// strategy needs it, so that a call at the descriptor limit can give them.
const entrypoint = require('./entrypoint_options.js');
const ENTRYPOINT_OPTIONS = ['user', 'stdio', 'noNewPrivileges', 'umask', 'rlimits', 'capabilities'];
const NO_ENTRYPOINT = Object.freeze({
  user: undefined,
  homeGiven: false,
  stdio: Object.freeze([]),
  noNewPrivileges: false,
  umask: undefined,
  rlimits: Object.freeze([]),
  capabilities: undefined,
});

function entrypointOptions(options, block, envGiven) {
  if (!ENTRYPOINT_OPTIONS.some((name) => Object.hasOwn(options, name))) return NO_ENTRYPOINT;
  return entrypoint.entrypointOptions(options, block, envGiven);
}

// Loaded with this module, so that a call at the descriptor limit still
// has its error's words.
const errorHelpers = require('../errors/node_errors.js');
const nodeErrors = () => errorHelpers;

const MAX_FD = 2 ** 31 - 1;
const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;


function checkString(value, name) {
  if (typeof value !== 'string') throw nodeErrors().invalidArgType(name(), 'string', value);
  if (value.includes('\u0000')) {
    throw nodeErrors().invalidArgValue(name(), value, 'must be a string without null bytes');
  }
  return value;
}

function checkObject(value, name) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw nodeErrors().invalidArgType(name, 'object', value);
  }
  return value;
}

function checkArray(value, name) {
  if (!Array.isArray(value)) throw nodeErrors().invalidArgType(name, 'Array', value);
  return value;
}

const named = (name) => () => name;

// Every read below happens once, into values handed to the native call, so a
// getter cannot show the checks one value and the call another. A name for
// an error is built only once there is an error.
function argumentList(args) {
  checkArray(args, 'args');
  const list = new Array(args.length);
  for (let index = 0; index < args.length; index += 1) {
    list[index] = checkString(args[index], () => `args[${index}]`);
  }
  return list;
}

function descriptorList(keepFds) {
  if (keepFds === undefined) return [];
  checkArray(keepFds, 'options.keepFds');
  const list = [];
  for (let index = 0; index < keepFds.length; index += 1) {
    const fd = keepFds[index];
    if (typeof fd !== 'number' || !Number.isInteger(fd) || fd < 0 || fd > MAX_FD) {
      const name = `options.keepFds[${index}]`;
      if (typeof fd !== 'number') throw nodeErrors().invalidArgType(name, 'number', fd);
      if (!Number.isInteger(fd)) throw nodeErrors().outOfRange(name, 'an integer', fd);
      throw nodeErrors().outOfRange(name, `>= 0 && <= ${MAX_FD}`, fd);
    }
    list.push(fd);
  }
  return list;
}

// The environment block: "NAME=value" for each own enumerable string key, in
// the object's order, as child_process and process.execve build it; a key
// whose value is undefined is left out, as child_process leaves it out, so
// that { ...process.env, FOO: undefined } unsets FOO.
function environmentBlock(env) {
  checkObject(env, 'options.env');
  const block = [];
  for (const [key, value] of Object.entries(env)) {
    if (value === undefined) continue;
    if (key === '' || key.includes('=') || key.includes('\u0000')) {
      throw nodeErrors().invalidArgValue(
        'options.env',
        key,
        "must have keys that are not empty and hold no '=' or null bytes",
      );
    }
    checkString(value, () => (IDENTIFIER.test(key) ? `options.env.${key}` : `options.env[${JSON.stringify(key)}]`));
    block.push(`${key}=${value}`);
  }
  return block;
}

// Options are read as own properties only, as child_process reads them, so
// that a property someone put on Object.prototype steers nothing.
const NO_OPTIONS = Object.freeze({ __proto__: null });
const own = (options, name) => (Object.hasOwn(options, name) ? options[name] : undefined);

// Node's permission model denies child processes unless
// --allow-child-process is given; process.execve and spawnSync refuse then,
// and so does the hand-over, which starts a program as they do.
function checkPermission(file) {
  if (process.permission === undefined || process.permission.has('child')) return;
  const error = new Error('Access to this API has been restricted. Use --allow-child-process to manage permissions.');
  error.code = 'ERR_ACCESS_DENIED';
  error.permission = 'ChildProcess';
  error.resource = file;
  throw error;
}

// The request: everything the hand-over needs, checked, as a plain object
// that a structured clone carries to the main thread unchanged.
//   file      the program, looked up along env's PATH when it has no slash
//   args      its whole argument vector
//   env       null: the process's own environment block, as it stands (the
//             main thread's default); else the "NAME=value" strings
//   envOrder  'given': env in its own order; 'process': env is a worker's
//             process.env, put natively in the order in which the process
//             environment holds those names, the others after
//   cwd       the directory to start in, or undefined
//   keepFds   descriptors besides 0, 1 and 2 to pass on
//   user, homeGiven, stdio, noNewPrivileges, umask, rlimits, capabilities
//             see entrypoint_options.js
function request(file, args, options) {
  checkString(file, named('file'));
  const argv = argumentList(args);
  if (options === undefined) options = NO_OPTIONS;
  checkObject(options, 'options');
  const keepFds = descriptorList(own(options, 'keepFds'));
  const env = own(options, 'env');
  const cwd = own(options, 'cwd');
  let block = null;
  let envOrder = 'given';
  if (env !== undefined) {
    block = environmentBlock(env);
  } else if (!onMainThread) {
    block = environmentBlock(process.env);
    envOrder = 'process';
  }
  if (cwd !== undefined) checkString(cwd, named('options.cwd'));
  const entrypoint = entrypointOptions(options, block, env !== undefined);
  checkPermission(file);
  return { file, args: argv, env: block, envOrder, cwd, keepFds, ...entrypoint };
}

module.exports = { request, MAX_FD };
