export interface HandoffOptions {
  /**
   * The program's whole environment, as `child_process.spawn` and
   * `process.execve` take it: every own enumerable string key becomes
   * `NAME=value`; a key whose value is `undefined` is left out, so that
   * `{ ...process.env, FOO: undefined }` unsets FOO. Keys must be non-empty
   * and hold no `=`; keys and values are strings without null bytes. The
   * program is looked up along this environment's `PATH` (the C library's
   * default `/bin:/usr/bin` when it has none). Default: on the main thread,
   * the process's own environment block as it stands, byte for byte; in a
   * worker, the worker's `process.env`, in the order in which the process's
   * block holds those names.
   *
   * @see docs/handoff.md#env
   */
  env?: Readonly<Record<string, string | undefined>>;
  /**
   * The directory the program starts in; a relative `file`, and a relative
   * `PATH` entry, are found from it. Default: the working directory.
   *
   * @see docs/handoff.md#cwd
   */
  cwd?: string;
  /**
   * Descriptors besides 0, 1 and 2 that the program is to inherit: each an
   * integer from 0 to 2147483647, open when `handoff` is called.
   *
   * @see docs/handoff.md#keepfds
   */
  keepFds?: readonly number[];
  /**
   * The user the program runs as, dropped to the way su-exec drops: a
   * user string `'name'`, `'name:group'`, `'uid'` or `'uid:gid'` (names and
   * numbers mixed freely), or a number, a uid. Names are looked up in the
   * user and group databases (NSS on glibc, /etc/passwd and /etc/group on
   * musl); a number need not be there. Without a group, the program gets
   * the user's primary group and the groups the group database lists the
   * user in; with one, that group alone, as gid and as the whole
   * supplementary list. A uid the database lacks keeps the process's gid.
   * HOME becomes the user's home (`/` for a uid the database lacks) unless
   * `env` is given and names HOME. Needs root (CAP_SETUID and CAP_SETGID).
   *
   * Checked before anything changes: an unknown name rejects with
   * ERR_UNKNOWN_CREDENTIAL, a process that may not change ids with EPERM
   * (`syscall` "setgroups" or "setuid"), a program the user may not execute
   * (by its mode, owner and group, and the directories on its path) with
   * EACCES. An exec that fails after the ids changed cannot reject: the
   * process writes the error to stderr and ends with status 126 (127 for
   * ENOENT), as a shell's `exec` does.
   *
   * Under the `execve` strategy only `'uid:gid'` with `env` naming HOME is
   * honoured; under `spawn`, no user: anything else rejects with
   * ERR_FEATURE_UNAVAILABLE_ON_PLATFORM before anything changes.
   *
   * @see docs/handoff.md#user
   */
  user?: string | number;
  /**
   * Where the program finds its descriptors, Node's spawn convention: entry
   * *i* is what it finds at number *i*. For 0, 1 and 2: `'inherit'` (the
   * default), `'ignore'` (/dev/null), a descriptor number, or a stream or
   * listening server that has one (`process.stdout`, an open
   * `fs.WriteStream`, a `net.Socket`, a `net.Server`). Past 2 (a listening
   * socket at 3 for socket activation): the same, but `'ignore'`, `null` and
   * `undefined` leave the number as it would be (kept by `keepFds`, else
   * closed) and `'inherit'` passes this process's own descriptor at that
   * number on. Anything else, `'pipe'` included, is ERR_INVALID_ARG_VALUE.
   * The descriptors are moved right before the exec (overlaps such as 1 and
   * 2 swapped included), are inheritable for the program (0, 1 and 2
   * blocking too), and are put back if the exec fails. Rejected with
   * ERR_FEATURE_UNAVAILABLE_ON_PLATFORM under the `execve` strategy, and
   * past 2 on Windows.
   *
   * @see docs/handoff.md#stdio
   */
  stdio?: readonly [StdioEntry, StdioEntry, StdioEntry, ...(StdioEntry | null | undefined)[]];
  /**
   * Sets no_new_privs (`prctl(PR_SET_NO_NEW_PRIVS)`) right before the exec,
   * once every check has passed, as `setpriv --no-new-privs` does: the
   * program and what it starts gain no privilege through set-user-ID or
   * set-group-ID files or file capabilities. It cannot be undone: it stays
   * set if the exec fails. Default: false. Rejected with
   * ERR_FEATURE_UNAVAILABLE_ON_PLATFORM under the `execve` and `spawn`
   * strategies.
   *
   * @see docs/handoff.md#nonewprivileges
   */
  noNewPrivileges?: boolean;
  /**
   * The program's file mode creation mask, an integer from 0 to 0o777, set
   * right before the exec and put back if it fails; from a worker too,
   * where `process.umask()` cannot set it. Honoured by every strategy but
   * `spawn` on Windows, which rejects it with
   * ERR_FEATURE_UNAVAILABLE_ON_PLATFORM.
   *
   * @see docs/handoff.md#umask
   */
  umask?: number;
  /**
   * The program's resource limits, as `prlimit --NAME=SOFT:HARD` sets them:
   * a number sets both limits, `{ soft, hard }` each (a side left out stays
   * as it is), `Infinity` is unlimited. An unknown name, a soft limit above
   * the hard one, a value that is negative or not an integer is a
   * `TypeError` or `RangeError`; a hard limit raised without
   * CAP_SYS_RESOURCE rejects with EPERM (`syscall` "setrlimit"), before
   * anything changes. Soft limits are put back if the exec fails; once a
   * hard limit is lowered there is no way back, and a failed exec ends the
   * process (126, 127 for ENOENT). Native strategy only: elsewhere
   * ERR_FEATURE_UNAVAILABLE_ON_PLATFORM.
   *
   * @see docs/handoff.md#rlimits
   */
  rlimits?: Readonly<Partial<Record<ResourceName, number | ResourceLimit>>>;
  /**
   * The program's whole capability set: names from capabilities(7), with or
   * without `CAP_`, in any case. With `user`, the listed capabilities
   * survive the change of user and the exec, as setpriv's `--inh-caps`,
   * `--ambient-caps` and `--bounding-set` of `-all,+NAME` leave them, and
   * the program holds exactly those; without it, root's program is confined
   * to them (bounding and inheritable sets). A capability this process does
   * not hold rejects with EPERM (`syscall` "capset") before anything
   * changes; once the bounding set shrinks there is no way back, and a
   * failed exec ends the process (126, 127 for ENOENT). Native strategy
   * only: elsewhere ERR_FEATURE_UNAVAILABLE_ON_PLATFORM.
   *
   * @see docs/handoff.md#capabilities
   */
  capabilities?: readonly string[];
}

/**
 * prlimit's names of the resource limits.
 *
 * @see docs/handoff.md#rlimits
 */
export type ResourceName =
  | 'as'
  | 'core'
  | 'cpu'
  | 'data'
  | 'fsize'
  | 'locks'
  | 'memlock'
  | 'msgqueue'
  | 'nice'
  | 'nofile'
  | 'nproc'
  | 'rss'
  | 'rtprio'
  | 'rttime'
  | 'sigpending'
  | 'stack';

/** One resource limit: a side left out stays as it is. */
export interface ResourceLimit {
  soft?: number;
  hard?: number;
}

/**
 * A Node stream open on a descriptor (`process.stdout`, an open
 * `fs.WriteStream`, a `net.Socket`), taken by that descriptor. Every Node
 * stream has `pipe`; one without a descriptor is refused.
 */
export interface StreamWithDescriptor {
  pipe(destination: any, options?: any): any;
}

/**
 * A `net.Server` that listens, taken by its descriptor.
 */
export interface ServerWithDescriptor {
  listen(...args: any[]): any;
  address(): any;
}

/**
 * One entry of {@link HandoffOptions.stdio}.
 *
 * @see docs/handoff.md#stdio
 */
export type StdioEntry = 'inherit' | 'ignore' | number | StreamWithDescriptor | ServerWithDescriptor;

/**
 * The native hand-over's own record of a failed start: `errno` as the C
 * library has it (positive), `description` the kernel's wording.
 *
 * @see docs/errors.md#a-program-that-cannot-start
 */
export interface HandoffFailure {
  code: string;
  errno: number;
  syscall: string;
  description: string;
  fd?: number;
  path?: string;
  directoryNotRestored?: HandoffFailure;
}

/**
 * The error a failed start rejects with, as Node's own calls make it:
 * `code` the errno name ("ENOENT", "EACCES", ...), `errno` its negated
 * number, `syscall` the call that failed ("execve"; "chdir" for a `cwd`
 * that cannot be entered; "fcntl", "lseek", "sigaction" or "sigprocmask"
 * for a step before the exec; "setgroups", "setgid", "setuid", "dup2",
 * "open", "prctl", "capset", "setrlimit" or a user lookup for the
 * entrypoint options), `path` the
 * program as given, `fd` the descriptor a
 * failed "fcntl" was given, and the native record as `cause`. When the
 * process could not go back to its working directory after the failed
 * exec, `directoryNotRestored` says why (its `path` the directory left, when
 * known), and the process runs on in `cwd`.
 *
 * @see docs/errors.md
 */
export interface HandoffError extends Error {
  code: string;
  errno: number;
  syscall: string;
  path: string;
  fd?: number;
  directoryNotRestored?: Error & { code: string; errno: number; syscall: string; path?: string };
  cause: HandoffFailure;
}

/**
 * Hands the process over to `file` (found along the environment's `PATH`,
 * `args` as its whole argument vector, `args[0]` included) as a shell's
 * `exec` would start it, without losing what it has written. In order:
 * checks every argument (a `TypeError` or `RangeError` with Node's codes
 * ERR_INVALID_ARG_TYPE, ERR_INVALID_ARG_VALUE or ERR_OUT_OF_RANGE, nothing
 * changed) and, under Node's permission model without child processes,
 * refuses with ERR_ACCESS_DENIED as `spawnSync` does; when Node has read
 * ahead from stdin, emits one warning (code EXEC_HANDOFF_STDIN_READ_AHEAD)
 * and, on a file, moves descriptor 0 back over what `process.stdin` still
 * holds; waits until every byte already written to `process.stdout` and
 * `process.stderr` has reached its descriptor or the stream has failed
 * (making neither if the script never did); then in one native call, one
 * hand-over at a time in the process, catches an ignored SIGPIPE and SIGXFSZ
 * with a handler that does nothing (the exec resets both to their defaults),
 * empties the calling thread's signal mask, puts a terminal libuv made raw
 * back in its mode, and for each candidate along `PATH` that exists changes
 * to `cwd`, makes descriptors 0, 1 and 2 blocking, clears close-on-exec on
 * them and on `keepFds`, and starts the program with the environment `env`,
 * undoing those at once if it fails.
 *
 * The promise never resolves: on success the process is the program. On a
 * failed start it rejects with a {@link HandoffError} and the process goes
 * on exactly as it was, raw mode included (but for a working directory it
 * could not go back to, which the error says).
 *
 * Called from a worker, it replaces the whole process too, but the bytes the
 * main thread's streams still hold (a worker's output among them) are not
 * waited for, and a failure of those streams is the main thread's to handle.
 *
 * @see docs/handoff.md
 */
export function handoff(
  file: string,
  args: readonly string[],
  options?: HandoffOptions,
): Promise<never>;

/**
 * How {@link handoff} runs in this process, chosen once:
 * - `'native'`: Linux, where the native library loads. The process is
 *   replaced (same pid) by one native call.
 * - `'execve'`: another POSIX system (macOS, FreeBSD) whose runtime has
 *   `process.execve` (Node 22.15 and later, Bun). The process is replaced;
 *   `options.keepFds` cannot be honoured.
 * - `'spawn'`: everywhere else (Windows; macOS on an older Node; Deno
 *   outside Linux). The program runs as a foreground child with stdio
 *   inherited and signals forwarded, and the launcher exits as it does.
 *
 * On Linux without any library (a processor with no prebuilt and no
 * compiler), the choice falls to `'execve'` or `'spawn'` with one process
 * warning of code EXEC_HANDOFF_FALLBACK.
 *
 * @see docs/platforms.md#what-handoff-does-on-your-platform
 */
export type HandoffStrategy = 'native' | 'execve' | 'spawn';

/**
 * The strategy {@link handoff} uses in this process. The environment
 * variable EXEC_HANDOFF_STRATEGY (`native`, `execve` or `spawn`) forces one.
 * Throws what `handoff()` would reject with when no strategy can run: an
 * Error with code ERR_FEATURE_UNAVAILABLE_ON_PLATFORM for a forced strategy
 * this runtime lacks, a TypeError with code ERR_EXEC_HANDOFF_STRATEGY for an
 * unknown value, or the loader's error (ERR_EXEC_HANDOFF_LOAD) for a native
 * library that is present but does not load.
 *
 * @see docs/platforms.md#strategy-and-exec_handoff_strategy
 */
export function strategy(): HandoffStrategy;
