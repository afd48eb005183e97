// The ES module entry's declarations: the same functions as the CommonJS
// entry's, and that entry's exports object as the default export.
// Documented in docs/raw-functions.md.
export * from './index.js';
export { default } from './index.js';
