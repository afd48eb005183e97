'use strict';

// Hands this Node process over to `ls -l`: same pid, and the listing goes to
// this process's stdout. Run it with `node examples/ls.js`.

const { execvp, doNotCloseOnExit } = require('exec-handoff');

// Node marks stdin, stdout and stderr close-on-exec at start-up; without
// these calls ls would start with none of them.
for (const fd of [0, 1, 2]) doNotCloseOnExit(fd);

// The whole argument vector: ls's own name comes first, as a shell puts it.
execvp('ls', ['ls', '-l']);
