'use strict';

// The options of handoff() that make it a container entrypoint: `user` (drop
// to a user the way su-exec does), `stdio` (the program's descriptors 0, 1,
// 2 and any past them taken from elsewhere), `noNewPrivileges`, `umask`,
// `rlimits` (as prlimit sets them) and `capabilities` (as setpriv leaves
// them). They are checked here into plain values (strings, numbers,
// booleans and lists of numbers, which the relay carries to the main thread
// as they are), and turned into what each way of starting the program must
// do to honour them, or into an error before anything changes when that way
// cannot.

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
const CAPABILITIES_GIVEN = 16;

// prlimit's names, at the kernel's numbers for them (the generic numbering,
// which every processor Node ships for uses).
const RESOURCES = ['cpu', 'fsize', 'data', 'stack', 'core', 'rss', 'nproc', 'nofile', 'memlock', 'as', 'locks', 'sigpending', 'msgqueue', 'nice', 'rtprio', 'rttime'];
// capabilities(7), at their numbers.
const CAPABILITIES = [
  'chown', 'dac_override', 'dac_read_search', 'fowner', 'fsetid', 'kill', 'setgid', 'setuid', 'setpcap', 'linux_immutable',
  'net_bind_service', 'net_broadcast', 'net_admin', 'net_raw', 'ipc_lock', 'ipc_owner', 'sys_module', 'sys_rawio', 'sys_chroot',
  'sys_ptrace', 'sys_pacct', 'sys_admin', 'sys_boot', 'sys_nice', 'sys_resource', 'sys_time', 'sys_tty_config', 'mknod', 'lease',
  'audit_write', 'audit_control', 'setfcap', 'mac_override', 'mac_admin', 'syslog', 'wake_alarm', 'block_suspend', 'audit_read',
  'perfmon', 'bpf', 'checkpoint_restore',
];
// A limit the native call leaves as it is.
const UNCHANGED = -1;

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
// fs.WriteStream once open), else its libuv handle's (a net.Socket, and a
// net.Server once it listens).
function streamFd(stream) {
  const fd = typeof stream.fd === 'number' ? stream.fd : stream._handle?.fd;
  return Number.isInteger(fd) && fd >= 0 && fd <= MAX_FD ? fd : undefined;
}

const isServer = (entry) => typeof entry.listen === 'function' && typeof entry.address === 'function';

// Node's spawn convention: entry `index` is what the program finds at that
// number. Past 2, 'ignore', null and undefined leave the number as it would
// be without the entry (kept by keepFds, else closed), and 'inherit' keeps
// this process's own descriptor there.
function stdioEntry(entry, index) {
  if (index > 2) {
    if (entry === 'ignore' || entry === null || entry === undefined) return INHERIT;
    if (entry === 'inherit') return index;
  }
  if (entry === 'inherit') return INHERIT;
  if (entry === 'ignore') return IGNORE;
  if (Number.isInteger(entry) && entry >= 0 && entry <= MAX_FD) return entry;
  if (typeof entry === 'object' && entry !== null && (typeof entry.pipe === 'function' || isServer(entry))) {
    const fd = streamFd(entry);
    if (fd !== undefined && entry.destroyed !== true) return fd;
    const what = typeof entry.pipe === 'function' ? 'a stream that is open on a descriptor' : 'a server that is listening on a descriptor';
    throw nodeErrors().invalidArgValue(`options.stdio[${index}]`, entry, `must be ${what}`);
  }
  throw nodeErrors().invalidArgValue(
    `options.stdio[${index}]`,
    entry,
    index > 2
      ? "must be 'inherit', 'ignore', null, undefined, a descriptor, or a stream or server that has one"
      : "must be 'inherit', 'ignore', a descriptor or a stream that has one",
  );
}

// [] when the program inherits every descriptor as it would without the
// option; else one entry per number up to the last one given.
function checkStdio(stdio) {
  if (stdio === undefined) return [];
  if (!Array.isArray(stdio)) throw nodeErrors().invalidArgType('options.stdio', 'Array', stdio);
  if (stdio.length < 3) {
    throw nodeErrors().invalidArgValue('options.stdio', stdio, 'must have three entries at least, for descriptors 0, 1 and 2');
  }
  if (stdio.length > MAX_FD) throw nodeErrors().outOfRange('options.stdio.length', `<= ${MAX_FD}`, stdio.length);
  const sources = [];
  for (let index = 0; index < stdio.length; index += 1) sources.push(stdioEntry(stdio[index], index));
  while (sources.length > 3 && sources.at(-1) === INHERIT) sources.pop();
  return sources.every((source) => source === INHERIT) ? [] : sources;
}

function checkUmask(umask) {
  if (umask === undefined) return undefined;
  const name = 'options.umask';
  if (typeof umask !== 'number') throw nodeErrors().invalidArgType(name, 'number', umask);
  if (!Number.isInteger(umask)) throw nodeErrors().outOfRange(name, 'an integer', umask);
  if (umask < 0 || umask > 0o777) throw nodeErrors().outOfRange(name, '>= 0 && <= 511', umask);
  return umask;
}

// A count, or Infinity for unlimited.
function checkLimitValue(value, name) {
  if (typeof value !== 'number') throw nodeErrors().invalidArgType(name, 'number', value);
  if (value !== Infinity && !(Number.isSafeInteger(value) && value >= 0)) {
    throw nodeErrors().outOfRange(name, `an integer >= 0 && <= ${Number.MAX_SAFE_INTEGER}, or Infinity`, value);
  }
  return value;
}

// [resource, soft, hard, ...] for the native call, prlimit's names made
// the kernel's numbers; a side left out of { soft, hard } stays as it is.
function checkRlimits(rlimits) {
  if (rlimits === undefined) return [];
  if (typeof rlimits !== 'object' || rlimits === null || Array.isArray(rlimits)) {
    throw nodeErrors().invalidArgType('options.rlimits', 'object', rlimits);
  }
  const flat = [];
  for (const [key, value] of Object.entries(rlimits)) {
    const resource = RESOURCES.indexOf(key);
    if (resource === -1) {
      throw nodeErrors().invalidArgValue('options.rlimits', key, `must have prlimit's names as keys: ${RESOURCES.join(', ')}`);
    }
    const name = `options.rlimits.${key}`;
    if (typeof value === 'number') {
      checkLimitValue(value, name);
      flat.push(resource, value, value);
      continue;
    }
    if (typeof value !== 'object' || value === null || Array.isArray(value)) {
      throw nodeErrors().invalidArgType(name, 'number or object', value);
    }
    const soft = Object.hasOwn(value, 'soft') ? value.soft : undefined;
    const hard = Object.hasOwn(value, 'hard') ? value.hard : undefined;
    if (soft === undefined && hard === undefined) throw nodeErrors().invalidArgValue(name, value, 'must have soft, hard or both');
    if (soft !== undefined) checkLimitValue(soft, `${name}.soft`);
    if (hard !== undefined) checkLimitValue(hard, `${name}.hard`);
    if (soft !== undefined && hard !== undefined && soft > hard) {
      throw nodeErrors().outOfRange(`${name}.soft`, `<= ${hard} (the hard limit)`, soft);
    }
    flat.push(resource, soft ?? UNCHANGED, hard ?? UNCHANGED);
  }
  return flat;
}

// The capabilities' numbers, each once, in order; undefined when not given
// (an empty list is the empty set).
function checkCapabilities(capabilities) {
  if (capabilities === undefined) return undefined;
  if (!Array.isArray(capabilities)) throw nodeErrors().invalidArgType('options.capabilities', 'Array', capabilities);
  const numbers = new Set();
  for (let index = 0; index < capabilities.length; index += 1) {
    const entry = capabilities[index];
    const name = `options.capabilities[${index}]`;
    if (typeof entry !== 'string') throw nodeErrors().invalidArgType(name, 'string', entry);
    const number = CAPABILITIES.indexOf(entry.toLowerCase().replace(/^cap_/, ''));
    if (number === -1) throw nodeErrors().invalidArgValue(name, entry, "must be a capability's name from capabilities(7), such as 'net_bind_service'");
    numbers.add(number);
  }
  return [...numbers].sort((a, b) => a - b);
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
  const umask = checkUmask(own('umask'));
  const rlimits = checkRlimits(own('rlimits'));
  const capabilities = checkCapabilities(own('capabilities'));
  const homeGiven = user !== undefined && envGiven && block.some((entry) => entry.startsWith('HOME='));
  return { user, homeGiven, stdio, noNewPrivileges, umask, rlimits, capabilities };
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

// What no strategy but the native one can do: the kernel's calls Node has no
// API for.
function refuseNativeOnly(request, strategy, who) {
  if (request.rlimits.length !== 0) throw unavailable('options.rlimits', strategy, `${who} cannot set resource limits`);
  if (request.capabilities !== undefined) throw unavailable('options.capabilities', strategy, `${who} cannot set capabilities`);
}

// What `strategy` ('native', 'execve' or 'spawn') must do to honour the
// options of a checked request, or the error it rejects the call with,
// thrown here, before anything changes. `host` describes where it runs.
//   native  the arguments of the native call:
//           { flags, user, stdio, umask, rlimits, capabilities }
//   execve  { identity: { groups, gid, uid } | undefined, umask }: before
//           process.execve, process.setgroups(groups), setgid(gid),
//           setuid(uid), in that order, on the main thread. Before the
//           first of them, nothing changed yet: a process whose effective
//           uid is not 0 rejects with EPERM (syscall 'setgroups'), and the
//           program found along PATH is checked with executePermission
//           (EACCES). Once setuid has run, a failed exec ends the process
//           (126, or 127 for ENOENT, the error on stderr) instead of
//           rejecting. `umask` (or undefined) is set right before the exec
//           and put back if it fails.
//   spawn   { stdio, umask }: spawn's own option for descriptors 0, 1, 2
//           and any past them ('ignore' where keepFds may place one), and
//           the umask to hold while spawn() starts the child
function strategyPlan(strategy, request, host = { platform: process.platform, onMainThread: true }) {
  switch (strategy) {
    case 'native': {
      let flags = request.noNewPrivileges ? NO_NEW_PRIVILEGES : 0;
      if (request.homeGiven) flags |= HOME_GIVEN;
      if (request.capabilities !== undefined) flags |= CAPABILITIES_GIVEN;
      return {
        flags,
        user: request.user,
        stdio: request.stdio,
        umask: request.umask ?? -1,
        rlimits: request.rlimits,
        capabilities: request.capabilities ?? [],
      };
    }
    case 'execve': {
      if (request.stdio.length !== 0) {
        throw unavailable('options.stdio', strategy, 'Node cannot move descriptors onto chosen numbers');
      }
      if (request.noNewPrivileges) {
        throw unavailable('options.noNewPrivileges', strategy, 'Node cannot set no_new_privs');
      }
      refuseNativeOnly(request, strategy, 'Node');
      if (request.user === undefined) return { identity: undefined, umask: request.umask };
      if (!host.onMainThread) {
        throw unavailable('options.user', strategy, 'process.setuid exists on the main thread only');
      }
      const { uid, gid } = idsWithoutDatabase(request, strategy);
      return { identity: { groups: [gid], gid, uid }, umask: request.umask };
    }
    case 'spawn': {
      const windows = host.platform === 'win32';
      if (request.noNewPrivileges) {
        throw unavailable('options.noNewPrivileges', strategy, 'spawn cannot set no_new_privs');
      }
      refuseNativeOnly(request, strategy, 'spawn');
      if (windows && request.umask !== undefined) throw unavailable('options.umask', strategy, 'Windows has no umask');
      if (windows && request.stdio.length > 3) {
        throw unavailable('options.stdio', strategy, 'a Windows program receives descriptors 0, 1 and 2 alone');
      }
      // libuv's child clears its supplementary groups (setgroups(0, NULL))
      // before it takes spawn's gid and uid, where a user string gives the
      // program its group as the whole list, or the user's own groups: the
      // program would run with other groups than under the other strategies.
      if (request.user !== undefined) {
        throw unavailable(
          'options.user',
          strategy,
          windows ? 'Windows has no uid and gid' : "spawn's uid and gid leave the program without the user's groups",
        );
      }
      const stdio =
        request.stdio.length === 0
          ? ['inherit', 'inherit', 'inherit']
          : request.stdio.map((source, index) => (index > 2 && source === INHERIT ? 'ignore' : (SPAWN_STDIO.get(source) ?? source)));
      return { stdio, umask: request.umask };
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
