/**
 * Replaces the running Node.js process with `file`, found along `PATH` as the
 * C library's execvp(3) finds it (not looked up when it contains a slash),
 * with `args` as the program's whole argument vector: `args[0]` is the name
 * the program sees, and nothing is put in front. The process keeps its pid
 * and every descriptor that is not close-on-exec. Node marks descriptors 0,
 * 1 and 2 close-on-exec at start-up: call `doNotCloseOnExit` on those the
 * program should inherit. Output Node still holds for a pipe or a socket is
 * lost; `handoff()` from `exec-handoff/handoff` waits for it first.
 *
 * Never returns: either the process image is replaced, or it throws and the
 * process goes on unchanged.
 *
 * @throws {Error} with `code` "GenericFailure" when the C library refuses
 *   (message "execvp failed with code ENOENT: No such file or directory" and
 *   the like) or a string holds a zero byte ("Invalid string");
 *   "StringExpected" when `file` or an element of `args` is not a string;
 *   "InvalidArg" when `args` is not an array ("Given napi value is not an
 *   array"); on an OS other than Linux, always, with `code`
 *   "ERR_FEATURE_UNAVAILABLE_ON_PLATFORM" (use `handoff()` there).
 *
 * @example
 * import { execvp, doNotCloseOnExit } from 'exec-handoff';
 * for (const fd of [0, 1, 2]) doNotCloseOnExit(fd);
 * execvp('ls', ['ls', '-l']);
 *
 * @see docs/raw-functions.md#execvpfile-string-args-readonly-string-never
 */
export function execvp(file: string, args: readonly string[]): never;

/**
 * Clears the close-on-exec flag of the open descriptor `fd`, so that it stays
 * open in a program started by a later `execvp`. The other descriptor flags
 * are left as they are.
 *
 * @throws {Error} with `code` "GenericFailure" and message "fcntl failed with
 *   code EBADF: Bad file number" for a descriptor that is not open;
 *   "NumberExpected" when `fd` is not a number; "InvalidArg" when it is a
 *   number but not an integer in the signed 32-bit range; on an OS other
 *   than Linux, always, with `code` "ERR_FEATURE_UNAVAILABLE_ON_PLATFORM".
 *
 * @example
 * const log = fs.openSync('run.log', 'a');
 * doNotCloseOnExit(log); // the program finds run.log open on the same number
 *
 * @see docs/raw-functions.md#donotcloseonexitfd-number-void
 */
export function doNotCloseOnExit(fd: number): void;
