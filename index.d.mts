// The ES module entry's declarations: the same functions as the CommonJS
// entry's, and that entry's exports object as the default export.
export * from './index.js';
export { default } from './index.js';
