import { createRequire } from 'node:module';

const cjs = createRequire(import.meta.url)('./handoff.js');

export const { handoff } = cjs;
export default cjs;
