/// <reference types="node" />
// handoff()'s env as launchers pass it: Node's own process.env, whose values
// may be undefined, and copies of it with a variable unset.
import { handoff } from 'exec-handoff/handoff';
import handoffModule from 'exec-handoff/handoff';

await handoff('ls', ['ls'], { env: process.env });
await handoffModule.handoff('ls', ['ls'], { env: { ...process.env, FOO: undefined } });

const env: NodeJS.ProcessEnv = { PATH: '/usr/bin' };
await handoff('ls', ['ls'], { env });

// @ts-expect-error values are strings or undefined, not numbers
void handoff('ls', ['ls'], { env: { ...process.env, N: 1 } });
// @ts-expect-error nor null
void handoff('ls', ['ls'], { env: { FOO: null } });
