// The package loaded with import, as an ES module user does; runs one case
// of cases.cjs (argv: the case's name).
import { execvp, doNotCloseOnExit } from 'exec-handoff';
import { handoff } from 'exec-handoff/handoff';
import { createRequire } from 'node:module';

const { run } = createRequire(import.meta.url)('./cases.cjs');

run(process.argv.at(-1), { native: { execvp, doNotCloseOnExit }, handoff, how: 'import' }).catch((error) => {
  process.stderr.write(`${error?.stack ?? error}\n`);
  process.exitCode = 1;
});
