// Hands this Node process over to `ls -l`, with any arguments given to this
// script: same pid, and the listing goes to this process's stdout and
// stderr. Run it with `node examples/launch.mjs [ls arguments...]`.

import { handoff } from 'exec-handoff/handoff';

// handoff() keeps 0, 1 and 2 open for ls, waits for what Node still holds
// for them, and never resolves: once ls starts, this process is ls.
await handoff('ls', ['ls', '-l', ...process.argv.slice(2)]);
