'use strict';

// The options of handoff() that make it a container entrypoint: `user` (drop
// to a user the way su-exec does), `stdio` (the program's descriptors 0, 1
// and 2 taken from elsewhere) and `noNewPrivileges`. They are checked here
// into plain values (strings, numbers and booleans, which the relay carries
// to the main thread as they are), and turned into what each way of
// starting the program must do to honour them, or into an error before
// anything changes when that way cannot.

// Loaded with this module, so that a call at the descriptor limit still
// has its error's words.
const errorHelpers = require('../errors/node_errors.js');
const nodeErrors = () => errorHelpers;

const MAX_FD = 2 ** 31 - 1;
// uid_t and gid_t are 32 bits; (uid_t)-1 means "unchanged" to the set*id calls.
const MAX_ID = 2 ** 32 - 2;
const DIGITS = /^\d+$/;

// The encoding of a stdio entry for the native call.
const INHERIT = -1;
const IGNORE = -2;

// The bits of the native call's `flags` these options set.
const NO_NEW_PRIVILEGES = 4;
const HOME_GIVEN = 8;

const USER_FORMS = "must be a user string: 'name', 'name:group', 'uid' or 'uid:gid'";

function checkId(text) {
  return !DIGITS.test(text) || Number(text) <= MAX_ID;
}

// A user string as su-exec takes it, as one string; a number is a uid.
function checkUser(user) {
  if (user === undefined) return undefined;
  const name = 'options.user';
  if (typeof user === 'number') {
    if (!Number.isInteger(user)) throw nodeErrors().outOfRange(name, 'an integer', user);
    if (user < 0 || user > MAX_ID) throw nodeErrors().outOfRange(name, `>= 0 && <= ${MAX_ID}`, user);
    return String(user);
  }
  if (typeof user !== 'string') throw nodeErrors().invalidArgType(name, 'string or number', user);
  const parts = user.split(':');
  if (user.includes('\u0000') || parts.length > 2 || parts.some((part) => part === '' || !checkId(part))) {
    throw nodeErrors().invalidArgValue(name, user, USER_FORMS);
  }
  return user;
}

// A stream's descriptor: `fd` where Node sets it (process.stdout, an
// fs.WriteStream once open), else its libuv handle's (a net.Socket).
function streamFd(stream) {
  const fd = typeof stream.fd === 'number' ? stream.fd : stream._handle?.fd;
  return Number.isInteger(fd) && fd >= 0 && fd <= MAX_FD ? fd : undefined;
}

function stdioEntry(entry, index) {
  if (entry === 'inherit') return INHERIT;
  if (entry === 'ignore') return IGNORE;
  if (Number.isInteger(entry) && entry >= 0 && entry <= MAX_FD) return entry;
  if (typeof entry === 'object' && entry !== null && typeof entry.pipe === 'function') {
    const fd = streamFd(entry);
    if (fd !== undefined && entry.destroyed !== true) return fd;
    throw nodeErrors().invalidArgValue(`options.stdio[${index}]`, entry, 'must be a stream that is open on a descriptor');
  }
  throw nodeErrors().invalidArgValue(
    `options.stdio[${index}]`,
    entry,
    "must be 'inherit', 'ignore', a descriptor or a stream that has one",
  );
}

// [] when the program inherits all three, as it does without the option.
function checkStdio(stdio) {
  if (stdio === undefined) return [];
  if (!Array.isArray(stdio)) throw nodeErrors().invalidArgType('options.stdio', 'Array', stdio);
  if (stdio.length !== 3) {
    throw nodeErrors().invalidArgValue('options.stdio', stdio, 'must have three entries, for descriptors 0, 1 and 2');
  }
  const sources = [stdioEntry(stdio[0], 0), stdioEntry(stdio[1], 1), stdioEntry(stdio[2], 2)];
  return sources.every((source) => source === INHERIT) ? [] : sources;
}

function checkNoNewPrivileges(value) {
  if (value === undefined) return false;
  if (typeof value !== 'boolean') throw nodeErrors().invalidArgType('options.noNewPrivileges', 'boolean', value);
  return value;
}

// The checked options, each read once as an own property. `block` is the
// environment the program gets (null: the process's own) and `envGiven`
// whether the caller gave it: HOME follows the user unless the caller's
// environment names it.
function entrypointOptions(options, block, envGiven) {
  const own = (name) => (Object.hasOwn(options, name) ? options[name] : undefined);
  const user = checkUser(own('user'));
  const stdio = checkStdio(own('stdio'));
  const noNewPrivileges = checkNoNewPrivileges(own('noNewPrivileges'));
  const homeGiven = user !== undefined && envGiven && block.some((entry) => entry.startsWith('HOME='));
  return { user, homeGiven, stdio, noNewPrivileges };
}

function unavailable(option, strategy, reason) {
  const error = new TypeError(`${option} is not available when handoff() starts the program with ${strategy}: ${reason}`);
  error.code = 'ERR_FEATURE_UNAVAILABLE_ON_PLATFORM';
  return error;
}

// A user string made of numbers only, for the strategies that cannot read the
// user database: { uid, gid }, or undefined.
function numericIds(user) {
  const [uid, gid] = user.split(':');
  if (gid === undefined || !DIGITS.test(uid) || !DIGITS.test(gid)) return undefined;
  return { uid: Number(uid), gid: Number(gid) };
}

// What the other strategies cannot look up: the user's primary group, its
// supplementary groups and its home. With 'uid:gid' and a HOME of the
// caller's, nothing is left to look up.
function idsWithoutDatabase(request, strategy) {
  const ids = numericIds(request.user);
  if (ids === undefined) {
    throw unavailable('options.user', strategy, "it cannot read the user database; give 'uid:gid' and options.env with HOME");
  }
  if (!request.homeGiven) {
    throw unavailable('options.user', strategy, "it cannot read the user's home directory; give options.env with HOME");
  }
  return ids;
}

const SPAWN_STDIO = new Map([
  [INHERIT, 'inherit'],
  [IGNORE, 'ignore'],
]);

// What `strategy` ('native', 'execve' or 'spawn') must do to honour the
// options of a checked request, or the error it rejects the call with,
// thrown here, before anything changes. `host` describes where it runs.
//   native  the arguments of the native call: { flags, user, stdio }
//   execve  { identity: { groups, gid, uid } | undefined }: before
//           process.execve, process.setgroups(groups), setgid(gid),
//           setuid(uid), in that order, on the main thread. Before the
//           first of them, nothing changed yet: a process whose effective
//           uid is not 0 rejects with EPERM (syscall 'setgroups'), and the
//           program found along PATH is checked with executePermission
//           (EACCES). Once setuid has run, a failed exec ends the process
//           (126, or 127 for ENOENT, the error on stderr) instead of
//           rejecting.
//   spawn   { stdio }: spawn's own option for descriptors 0, 1 and 2
function strategyPlan(strategy, request, host = { platform: process.platform, onMainThread: true }) {
  switch (strategy) {
    case 'native': {
      let flags = request.noNewPrivileges ? NO_NEW_PRIVILEGES : 0;
      if (request.homeGiven) flags |= HOME_GIVEN;
      return { flags, user: request.user, stdio: request.stdio };
    }
    case 'execve': {
      if (request.stdio.length !== 0) {
        throw unavailable('options.stdio', strategy, 'Node cannot move descriptors onto 0, 1 and 2');
      }
      if (request.noNewPrivileges) {
        throw unavailable('options.noNewPrivileges', strategy, 'Node cannot set no_new_privs');
      }
      if (request.user === undefined) return { identity: undefined };
      if (!host.onMainThread) {
        throw unavailable('options.user', strategy, 'process.setuid exists on the main thread only');
      }
      const { uid, gid } = idsWithoutDatabase(request, strategy);
      return { identity: { groups: [gid], gid, uid } };
    }
    case 'spawn': {
      if (request.noNewPrivileges) {
        throw unavailable('options.noNewPrivileges', strategy, 'spawn cannot set no_new_privs');
      }
      // libuv's child clears its supplementary groups (setgroups(0, NULL))
      // before it takes spawn's gid and uid, where a user string gives the
      // program its group as the whole list, or the user's own groups: the
      // program would run with other groups than under the other strategies.
      if (request.user !== undefined) {
        throw unavailable(
          'options.user',
          strategy,
          host.platform === 'win32' ? 'Windows has no uid and gid' : "spawn's uid and gid leave the program without the user's groups",
        );
      }
      const stdio = request.stdio.length === 0 ? ['inherit', 'inherit', 'inherit'] : request.stdio.map((source) => SPAWN_STDIO.get(source) ?? source);
      return { stdio };
    }
    default:
      throw nodeErrors().invalidArgValue('strategy', strategy, "must be 'native', 'execve' or 'spawn'");
  }
}

// Whether the x bit of the class `identity` ({ uid, gid, groups }) falls
// in is set for a file of this fs.Stats, as the native check decides: the
// owner, else the group (primary or supplementary), else others. Root may
// search any directory and execute a file with any x bit.
function granted(stats, identity) {
  let bit = 0o001;
  if (identity.uid === 0) bit = 0o111;
  else if (stats.uid === identity.uid) bit = 0o100;
  else if (stats.gid === identity.gid || identity.groups.includes(stats.gid)) bit = 0o010;
  return (stats.mode & bit) !== 0;
}

// Whether `identity` may execute a file of this fs.Stats: a regular file
// whose x bit of its class is set.
function executePermission(stats, identity) {
  return stats.isFile() && granted(stats, identity);
}

// Whether `identity` may search a directory of this fs.Stats, as the
// kernel walks the directories on a program's path with the new ids.
function searchPermission(stats, identity) {
  return stats.isDirectory() && (identity.uid === 0 || granted(stats, identity));
}

// The error of a user or group the database does not hold, in the words
// and with the code of Node's own process.setuid and process.setgid; the
// native record is { unknown: 'user' | 'group', name }.
function unknownCredentialError(failure) {
  if (failure.unknown === undefined) return undefined;
  const what = failure.unknown === 'user' ? 'User' : 'Group';
  const error = new Error(`${what} identifier does not exist: ${failure.name}`);
  error.code = 'ERR_UNKNOWN_CREDENTIAL';
  return error;
}

module.exports = { entrypointOptions, strategyPlan, executePermission, searchPermission, unknownCredentialError };
