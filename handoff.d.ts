export interface HandoffOptions {
  /**
   * The program's whole environment, as `child_process.spawn` and
   * `process.execve` take it: every own enumerable string key becomes
   * `NAME=value`. Keys must be non-empty and hold no `=`; keys and values are
   * strings without null bytes. The program is looked up along this
   * environment's `PATH` (the C library's default `/bin:/usr/bin` when it
   * has none). Default: the calling thread's `process.env` (in a worker, the
   * worker's own).
   */
  env?: Readonly<Record<string, string>>;
  /**
   * The directory the program starts in; a relative `file`, and a relative
   * `PATH` entry, are found from it. Default: the working directory.
   */
  cwd?: string;
  /**
   * Descriptors besides 0, 1 and 2 that the program is to inherit: each an
   * integer from 0 to 2147483647, open when `handoff` is called.
   */
  keepFds?: readonly number[];
}

/**
 * The native hand-over's own record of a failed start: `errno` as the C
 * library has it (positive), `description` the kernel's wording.
 */
export interface HandoffFailure {
  code: string;
  errno: number;
  syscall: string;
  description: string;
  fd?: number;
}

/**
 * The error a failed start rejects with, as Node's own calls make it:
 * `code` the errno name ("ENOENT", "EACCES", ...), `errno` its negated
 * number, `syscall` the call that failed ("execve", "chdir" or "fcntl"),
 * `path` the program as given, `fd` the descriptor a failed "fcntl" was
 * given, and the native record as `cause`.
 */
export interface HandoffError extends Error {
  code: string;
  errno: number;
  syscall: string;
  path: string;
  fd?: number;
  cause: HandoffFailure;
}

/**
 * Hands the process over to `file` (found along the environment's `PATH`,
 * `args` as its whole argument vector, `args[0]` included) as a shell's
 * `exec` would start it, without losing what it has written. In order:
 * checks every argument (a `TypeError` or `RangeError` with Node's codes
 * ERR_INVALID_ARG_TYPE, ERR_INVALID_ARG_VALUE or ERR_OUT_OF_RANGE, nothing
 * changed); waits until every byte already written to `process.stdout` and
 * `process.stderr` has reached its descriptor or the stream has failed;
 * takes a terminal stdin out of raw mode; then in one native call makes
 * descriptors 0, 1 and 2 blocking, clears close-on-exec on them and on
 * `keepFds`, sets SIGPIPE and SIGXFSZ to their default dispositions, empties
 * the calling thread's signal mask, changes to `cwd`, and starts the program
 * with the environment `env`.
 *
 * The promise never resolves: on success the process is the program. On a
 * failed start it rejects with a {@link HandoffError} and the process goes
 * on exactly as it was, raw mode included.
 *
 * Called from a worker, it replaces the whole process too, but the bytes the
 * main thread's streams still hold (a worker's output among them) are not
 * waited for, and a failure of those streams is the main thread's to handle.
 */
export function handoff(
  file: string,
  args: readonly string[],
  options?: HandoffOptions,
): Promise<never>;
