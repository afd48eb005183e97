'use strict';

// The goals the figures are held to. Each is one figure of this run (a
// ratio against a baseline of the same run, or a difference) against its
// limit; run.js prints them all, met or missed, in one table at the end.

const { printTable } = require('./common.js');

const units = {
  ratio: (value) => `${value.toFixed(2)}x`,
  ms: (value) => `${value.toFixed(2)} ms`,
  input: (value) => `${value < 0 ? '−' : '+'}${Math.abs(value).toFixed(2)}x of the input`,
};

// measure and runtime say what was measured where; target is the goal as
// read ("≤ 1.10x raw `execvp`"), limit the largest value that meets it.
function goal(measure, runtime, value, limit, target, unit = 'ratio') {
  const known = Number.isFinite(value);
  return { measure, runtime, target, unit, limit, value: known ? value : null, met: known && value <= limit };
}

function printGoals(goals, short) {
  const missed = goals.filter((g) => !g.met).length;
  printTable(
    'Goals',
    ['measure', 'runtime', 'goal', 'measured', ''],
    goals.map((g) => [g.measure, g.runtime, g.target, g.value === null ? '—' : units[g.unit](g.value), g.met ? 'met' : '**missed**']),
    [
      `${goals.length - missed} of ${goals.length} met.` +
        (short ? ' Short mode: the samples are too few and too small for these to mean anything.' : ''),
    ],
  );
}

module.exports = { goal, printGoals };
