'use strict';

// Every example that README.md, CONTRIBUTING.md and the pages of docs/ mark
// as runnable is run as a reader would run it, and its output must be what
// the text claims.
//
// The mark is an HTML comment on the line before the fence:
//   <!-- runnable -->                             run it; it must print nothing
//   <!-- runnable: stdout="done\n" -->            run it and compare stdout
//   <!-- runnable: file="shim.mjs" -->            save it as shim.mjs, do not run
//   <!-- runnable: file="app.mjs" status=1 -->    save it as app.mjs and run it
// Attributes:
//   file="NAME"           the name the example is saved under (default
//                         example.js or example.mjs by the fence's language);
//                         with no expectation attribute the block is only saved
//   stdout="TEXT"         stdout must be exactly TEXT (JSON string escapes)
//   stdout-match="RE"     stdout must match the regular expression RE
//   stderr="TEXT", stderr-match="RE"
//                         the same for stderr; without either, stderr must be
//                         empty
//   status=N              the exit status (default 0)
//   stdin="TEXT"          what the example reads on stdin (default: nothing)
// js and mjs blocks run with `node FILE`, sh blocks with `sh -e`. Every
// section (the text under one heading) has a scratch directory of its own,
// shared by its blocks in order, with the package installed as a dependency
// (node_modules/exec-handoff, a link to this checkout) and the running Node
// first on PATH as `node`.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');

const DOCUMENTS = [
  'README.md',
  'CONTRIBUTING.md',
  ...fs
    .readdirSync(path.join(paths.root, 'docs'))
    .filter((name) => name.endsWith('.md'))
    .sort()
    .map((name) => `docs/${name}`),
];
const LANGUAGES = new Set(['js', 'mjs', 'sh']);
const EXPECTATIONS = new Set(['stdout', 'stdout-match', 'stderr', 'stderr-match', 'status']);
const ATTRIBUTES = new Set([...EXPECTATIONS, 'file', 'stdin']);

// `key="json string"` or `key=word`, separated by blanks.
function parseAttributes(text, where) {
  const attributes = {};
  const pattern = /([a-z-]+)=("(?:[^"\\]|\\.)*"|[^\s"]+)\s*/gy;
  let rest = text.trim();
  while (rest !== '') {
    pattern.lastIndex = 0;
    const match = pattern.exec(rest);
    assert.ok(match, `${where}: cannot read the mark's attributes at ${JSON.stringify(rest)}`);
    const [whole, key, raw] = match;
    assert.ok(ATTRIBUTES.has(key), `${where}: unknown attribute ${key}`);
    attributes[key] = raw.startsWith('"') ? JSON.parse(raw) : raw;
    rest = rest.slice(whole.length);
  }
  return attributes;
}

// The marked blocks of one document, grouped by section, in document order.
// A mark and its fence may be indented together (inside a list item); the
// indentation is taken off the code.
function runnableSections(document) {
  const lines = fs.readFileSync(path.join(paths.root, document), 'utf8').split('\n');
  const sections = [];
  let section = { heading: '(top)', blocks: [] };
  let fence = null;
  for (let index = 0; index < lines.length; index += 1) {
    const line = lines[index];
    if (fence !== null) {
      if (line.trim() === '```') fence = null;
      continue;
    }
    if (/^\s*```/.test(line)) {
      fence = line;
      continue;
    }
    const heading = /^#{1,6} (.*)$/.exec(line);
    if (heading) {
      if (section.blocks.length > 0) sections.push(section);
      section = { heading: heading[1], blocks: [] };
      continue;
    }
    const mark = /^(\s*)<!-- runnable(?::(.*))? -->$/.exec(line);
    if (!mark) {
      assert.doesNotMatch(line, /<!-- *runnable/, `${document}:${index + 1}: a malformed mark`);
      continue;
    }
    const where = `${document}:${index + 1}`;
    const indent = mark[1];
    const attributes = parseAttributes(mark[2] ?? '', where);
    const open = /^```(\w+)$/.exec((lines[index + 1] ?? '').slice(indent.length));
    assert.ok(
      open && LANGUAGES.has(open[1]) && lines[index + 1].startsWith(indent),
      `${where}: the mark must stand right before a js, mjs or sh fence, indented alike`,
    );
    const end = lines.indexOf(`${indent}\`\`\``, index + 2);
    assert.ok(end > index, `${where}: the fence is not closed`);
    const code = lines.slice(index + 2, end).map((text) => text.slice(indent.length));
    section.blocks.push({ where, language: open[1], code: `${code.join('\n')}\n`, attributes });
    index = end;
  }
  if (section.blocks.length > 0) sections.push(section);
  return sections;
}

// A scratch directory with the package as a dependency and this Node as
// `node`; removed after the test.
function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-docs-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(paths.root, path.join(dir, 'node_modules', 'exec-handoff'));
  fs.mkdirSync(path.join(dir, '.bin'));
  fs.symlinkSync(process.execPath, path.join(dir, '.bin', 'node'));
  return dir;
}

function runBlock(dir, block) {
  const { language, code, attributes } = block;
  const file = attributes.file ?? (language === 'sh' ? 'example.sh' : `example.${language}`);
  fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
  fs.writeFileSync(path.join(dir, file), code);
  const runs = language === 'sh' || Object.keys(attributes).some((key) => EXPECTATIONS.has(key));
  if (!runs) return;

  const env = { ...process.env, PATH: `${path.join(dir, '.bin')}${path.delimiter}${process.env.PATH}` };
  // What the test runner and the sanitizer run set for themselves is no part
  // of a reader's shell; the examples load the package's own build/ anyway.
  for (const name of Object.keys(env)) {
    if (/^(NODE_TEST_CONTEXT|NODE_OPTIONS|LD_PRELOAD|[AL]SAN_OPTIONS|UBSAN_OPTIONS|EXEC_HANDOFF_.*)$/.test(name)) {
      delete env[name];
    }
  }
  const [command, args] = language === 'sh' ? ['sh', ['-e', file]] : ['node', [file]];
  const result = spawnSync(command, args, {
    cwd: dir,
    env,
    input: attributes.stdin ?? '',
    encoding: 'utf8',
    timeout: 60_000,
  });
  if (result.error) throw result.error;
  const trace = `${block.where} (${file})`;
  const shown = `\nstdout: ${JSON.stringify(result.stdout)}\nstderr: ${JSON.stringify(result.stderr)}`;

  assert.equal(result.signal, null, `${trace}: ended by a signal${shown}`);
  assert.equal(result.status, Number(attributes.status ?? 0), `${trace}: exit status${shown}`);
  for (const stream of ['stdout', 'stderr']) {
    if (attributes[stream] !== undefined) {
      assert.equal(result[stream], attributes[stream], `${trace}: ${stream}${shown}`);
    }
    if (attributes[`${stream}-match`] !== undefined) {
      assert.match(result[stream], new RegExp(attributes[`${stream}-match`]), `${trace}: ${stream}${shown}`);
    }
  }
  if (attributes.stdout === undefined && attributes['stdout-match'] === undefined) {
    assert.equal(result.stdout, '', `${trace}: stdout${shown}`);
  }
  if (attributes.stderr === undefined && attributes['stderr-match'] === undefined) {
    assert.equal(result.stderr, '', `${trace}: stderr${shown}`);
  }
}

for (const document of DOCUMENTS) {
  for (const section of runnableSections(document)) {
    test(`${document}, "${section.heading}": the marked examples print what the text says`, (t) => {
      const dir = scratch(t);
      for (const block of section.blocks) runBlock(dir, block);
    });
  }
}
