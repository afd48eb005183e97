export * from './handoff.js';
export { default } from './handoff.js';
