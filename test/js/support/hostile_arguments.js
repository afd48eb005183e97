'use strict';

// Arguments that a Windows command line must carry through unchanged: what
// the C runtime's parser and cmd.exe each take as their own (quotes,
// backslashes before a quote, &|<>^()%!, spaces, tabs), empty ones, and
// characters beyond ASCII. The pure test of the cmd.exe line and the run
// under Node for Windows share them.

module.exports = [
  'plain',
  'a&b',
  'a|b',
  'a && calc.exe',
  '%PATH%',
  '%%',
  '100%',
  '^',
  '^^a^',
  '"quoted"',
  'a"&calc"',
  '"',
  'with space',
  '',
  ' ',
  'trailing\\',
  'back\\"slash',
  '\\\\server\\share\\',
  '!USERNAME!',
  '<in >out 2>&1',
  '(group)',
  'a;b,c=d',
  'tab\there',
  'é ü 中',
  '*?[]',
];
