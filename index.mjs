import { createRequire } from 'node:module';

const native = createRequire(import.meta.url)('./index.js');

export const { execvp, doNotCloseOnExit } = native;
export default native;
