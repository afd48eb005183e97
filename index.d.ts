/**
 * Replaces the running Node.js process with `file`, found along `PATH` as the
 * C library's execvp(3) finds it, with `args` as the program's whole argument
 * vector (`args[0]` is the program's name: nothing is put in front). The
 * process keeps its pid and every descriptor that is not close-on-exec. Node
 * marks descriptors 0, 1 and 2 close-on-exec at start-up: call
 * `doNotCloseOnExit` on those the program should inherit.
 *
 * Never returns: either the process image is replaced or it throws an `Error`
 * whose `code` is "GenericFailure" (for example "execvp failed with code
 * ENOENT: No such file or directory") or a conversion status such as
 * "StringExpected" or "InvalidArg".
 */
export function execvp(file: string, args: readonly string[]): never;

/**
 * Clears the close-on-exec flag of the open descriptor `fd`, so that it stays
 * open in a program started by a later `execvp`. Throws an `Error` with
 * `code` "GenericFailure" and message "fcntl failed with code EBADF: Bad file
 * number" for a descriptor that is not open, and "NumberExpected" or
 * "InvalidArg" for a value that is not an integer in the signed 32-bit range.
 */
export function doNotCloseOnExit(fd: number): void;
