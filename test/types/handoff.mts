// handoff() as documented: tsc must accept every line not marked as an
// expected error, and find an error in every line that is.
import { handoff, strategy, type HandoffError, type HandoffOptions, type HandoffStrategy } from 'exec-handoff/handoff';

const options: HandoffOptions = { env: { PATH: '/usr/bin:/bin' }, cwd: '/', keepFds: [3] as const };
await handoff('ls', ['ls', '-l'], options);

// The promise never resolves: its value fits any return type.
export async function start(file: string): Promise<number> {
  try {
    return await handoff(file, [file]);
  } catch (error) {
    const failed = error as HandoffError;
    return failed.code === 'ENOENT' ? 127 : 126;
  }
}

// @ts-expect-error env values are strings
void handoff('ls', ['ls'], { env: { N: 1 } });
// @ts-expect-error cwd is a string
void handoff('ls', ['ls'], { cwd: 1 });
// @ts-expect-error keepFds holds numbers
void handoff('ls', ['ls'], { keepFds: ['3'] });
// @ts-expect-error no other option
void handoff('ls', ['ls'], { shell: true });
// @ts-expect-error the argument vector is required
void handoff('ls');

// The strategy is one of three names, each a case a switch can cover.
const way: HandoffStrategy = strategy();
export function residentLauncher(): boolean {
  switch (way) {
    case 'native':
    case 'execve':
      return false;
    case 'spawn':
      return true;
  }
}
// @ts-expect-error no other strategy
export const unknown: HandoffStrategy = 'fork';
// @ts-expect-error strategy() takes nothing
strategy('spawn');
