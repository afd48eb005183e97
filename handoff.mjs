import { createRequire } from 'node:module';

// Required, not imported: Node 20 parses an imported CommonJS module's
// source for its export names, which costs more than the module itself. A
// bundler cannot follow createRequire, so package.json sends bundlers (the
// exports' "module" condition) to the CommonJS entry instead.
const cjs = createRequire(import.meta.url)('./handoff.js');

export const { handoff, strategy } = cjs;
export default cjs;
