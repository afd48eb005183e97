// The calls users write, as CommonJS.
import handoff = require('exec-handoff');

handoff.doNotCloseOnExit(1);
export function run(args: readonly string[]): never {
  return handoff.execvp(args[0] ?? 'sh', args);
}
// @ts-expect-error the descriptor is a number, not a bigint
handoff.doNotCloseOnExit(1n);
