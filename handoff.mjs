import cjs from './handoff.js';

export const { handoff } = cjs;
export default cjs;
