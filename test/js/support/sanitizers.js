'use strict';

// Whether this process runs under the sanitizer runtimes (the hardening
// runs preload them ahead of Node's own libraries). Their allocator keeps
// freed memory in a quarantine of up to 256 MiB and hands it back in large
// steps, so the resident set moves by tens of MiB with nothing leaked: tests
// that bound its growth leave that bound to LeakSanitizer there, which checks
// every process at exit.

// The environment for a tool the suite runs (tsc, npm, a checker) rather
// than tests: the sanitizer run checks the module, not the tool, whose own
// leaks LeakSanitizer would report at its exit.
function withoutSanitizers(env = process.env) {
  const tool = { ...env };
  for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) delete tool[name];
  return tool;
}

module.exports = {
  underSanitizers: /libasan/.test(process.env.LD_PRELOAD ?? ''),
  withoutSanitizers,
};
