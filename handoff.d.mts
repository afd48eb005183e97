// The ES module entry's declarations: those of the CommonJS entry, whose
// exports object is also the default export.
// Documented in docs/handoff.md.
export * from './handoff.js';
export { default } from './handoff.js';
