// The calls users write, as an ES module: tsc must accept every line that has
// no @ts-expect-error above it and find an error in every line that has one.
import { doNotCloseOnExit, execvp } from 'exec-handoff';
import native from 'exec-handoff';

doNotCloseOnExit(0);
doNotCloseOnExit(1);
doNotCloseOnExit(2);
const nothing: void = doNotCloseOnExit(3);
void nothing;

// A readonly tuple and a plain array both serve as the argument vector.
const argv = ['echo', 'handed-over'] as const;
const list: string[] = ['ls', '-l'];

// execvp never returns, so a function that ends in it needs no return value.
function handover(): never {
  return execvp('echo', argv);
}
function handoverTo(file: string): number {
  if (file === '') return 0;
  execvp(file, list);
}
void handover;
void handoverTo;
void native.execvp;
void native.doNotCloseOnExit;

// @ts-expect-error the descriptor is a number, not a string
doNotCloseOnExit('1');
// @ts-expect-error a descriptor is required
doNotCloseOnExit();
// @ts-expect-error doNotCloseOnExit returns nothing to use
const flag: number = doNotCloseOnExit(1);
void flag;
// @ts-expect-error the argument vector is an array, not one string
execvp('ls', 'ls -l');
// @ts-expect-error every argument is a string
execvp('ls', ['ls', 1]);
// @ts-expect-error the argument vector is required: args[0] is not filled in
execvp('ls');
// @ts-expect-error the file is a string
execvp(['ls'], ['ls']);
// @ts-expect-error no other export
native.spawn;
