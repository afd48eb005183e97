import native from './index.js';

export const { execvp, doNotCloseOnExit } = native;
export default native;
