export interface HandoffOptions {
  /**
   * Descriptors besides 0, 1 and 2 that the program is to inherit: each an
   * integer from 0 to 2147483647, open when `handoff` is called.
   */
  keepFds?: readonly number[];
}

/**
 * Hands the process over to `file` (found along `PATH`, `args` as its whole
 * argument vector, `args[0]` included) without losing what it has written.
 * In order: checks `options` (a `TypeError` with `code` "ObjectExpected",
 * "ArrayExpected", "NumberExpected" or "InvalidArg", nothing changed); waits
 * until every byte already written to `process.stdout` and `process.stderr`
 * has reached its descriptor; takes a terminal stdin out of raw mode; makes
 * the pipes, sockets and terminals Node opened as descriptors 0, 1 and 2
 * blocking again (Node opens them non-blocking, which a program does not
 * expect); keeps descriptors 0, 1, 2 and `keepFds` open across the exec with
 * `doNotCloseOnExit`; calls `execvp`.
 *
 * The promise never resolves: on success the process is the program. It
 * rejects with the `Error` of the native call that failed (for a missing
 * program, `code` "GenericFailure" and message "execvp failed with code
 * ENOENT: No such file or directory") and the process goes on, with raw mode
 * and the non-blocking flags restored but with the descriptors kept so far
 * no longer close-on-exec.
 *
 * It cannot reset signals that the process ignores (the program inherits
 * them) nor change the flags of the `keepFds` descriptors. Called from a
 * worker thread, it cannot wait for the output the main thread still holds.
 */
export function handoff(
  file: string,
  args: readonly string[],
  options?: HandoffOptions,
): Promise<never>;
