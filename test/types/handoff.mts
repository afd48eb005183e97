// handoff() as documented: tsc must accept every line not marked as an
// expected error, and find an error in every line that is.
import { createWriteStream } from 'node:fs';
import { createServer } from 'node:net';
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
// The entrypoint options.
await handoff('server', ['server'], {
  user: 'app:app',
  stdio: ['ignore', createWriteStream('/var/log/app.log'), process.stderr],
  noNewPrivileges: true,
});
await handoff('server', ['server'], { user: 1000, stdio: ['inherit', 2, 1] });
// @ts-expect-error user is a user string or a uid
void handoff('ls', ['ls'], { user: { uid: 1 } });
// @ts-expect-error 'pipe' has no place in a hand-over
void handoff('ls', ['ls'], { stdio: ['pipe', 'inherit', 'inherit'] });
// @ts-expect-error one entry each for 0, 1 and 2
void handoff('ls', ['ls'], { stdio: ['inherit', 'inherit'] });
// @ts-expect-error noNewPrivileges is a boolean
void handoff('ls', ['ls'], { noNewPrivileges: 1 });
// A container entrypoint: sockets at 3 and 4, limits, umask, capabilities.
const http = createServer().listen(80);
await handoff('server', ['server'], {
  user: 'app',
  stdio: ['inherit', 'inherit', 'inherit', http, null, 7],
  rlimits: { nofile: 65536, core: { soft: 0 }, memlock: Infinity },
  umask: 0o027,
  capabilities: ['net_bind_service', 'CAP_CHOWN'],
});
// @ts-expect-error umask is a number
void handoff('ls', ['ls'], { umask: '022' });
// @ts-expect-error rlimits are named as prlimit names them
void handoff('ls', ['ls'], { rlimits: { files: 1 } });
// @ts-expect-error a limit is a number or { soft, hard }
void handoff('ls', ['ls'], { rlimits: { nofile: '1' } });
// @ts-expect-error capabilities are names
void handoff('ls', ['ls'], { capabilities: [10] });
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
