'use strict';

// Every relative link of the documentation reaches its file and anchor, as
// GitHub renders the pages, and a page the package ships links only to what
// the package ships, so that the links work in node_modules as well. The
// declarations' doc comments point to pages of docs/ by the same anchors.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths.js');
const { anchors, brokenLinks, headingText, links, slug } = require('./support/markdown_links.js');

const DOCS = fs.readdirSync(path.join(paths.root, 'docs')).filter((name) => name.endsWith('.md')).sort();
const PAGES = ['README.md', 'CONTRIBUTING.md', 'bench/README.md', ...DOCS.map((name) => `docs/${name}`)];
const DECLARATIONS = ['index.d.ts', 'index.d.mts', 'handoff.d.ts', 'handoff.d.mts'];

test("headings get GitHub's anchors", () => {
  for (const [heading, anchor] of [
    ['What handoff() does on your platform', 'what-handoff-does-on-your-platform'],
    ['`execvp(file: string, args: readonly string[]): never`', 'execvpfile-string-args-readonly-string-never'],
    ['strategy() and EXEC_HANDOFF_STRATEGY', 'strategy-and-exec_handoff_strategy'],
    ['**Bold** and *emphasis*, a [link](other.md)', 'bold-and-emphasis-a-link'],
    ["Differences from a shell's exec", 'differences-from-a-shells-exec'],
    ['Install on armv7l, ppc64le and s390x', 'install-on-armv7l-ppc64le-and-s390x'],
    ['Ünïcode — stays', 'ünïcode--stays'],
  ]) {
    assert.equal(slug(headingText(heading)), anchor, heading);
  }
  const page = [
    '# Page', '## Errors', '```sh', '## not a heading', '```', '### Errors', '## Errors ##', '<a id="kept-as-is"></a>',
  ].join('\n');
  assert.deepEqual([...anchors(page)].sort(), ['errors', 'errors-1', 'errors-2', 'kept-as-is', 'page']);
});

test('links are found across line breaks, and not in code', () => {
  const page = [
    'See [the first', 'part](a.md#one) and `[not](a link)`.', '```md', '[nor](this.md)', '```',
    '[an external one](https://example.org/) [`code` text](#x "title")',
  ].join('\n');
  assert.deepEqual(links(page), [
    { target: 'a.md#one', line: 1 },
    { target: 'https://example.org/', line: 6 },
    { target: '#x', line: 6 },
  ]);
});

test('a broken link, a missing anchor and a file the package lacks are each reported', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-links-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  fs.mkdirSync(path.join(root, 'docs'));
  fs.mkdirSync(path.join(root, 'bench'));
  fs.writeFileSync(path.join(root, 'package.json'), JSON.stringify({ files: ['docs/', 'index.js'] }));
  fs.writeFileSync(path.join(root, 'index.js'), '');
  fs.writeFileSync(path.join(root, 'bench', 'README.md'), '# Bench\n');
  fs.writeFileSync(path.join(root, 'CONTRIBUTING.md'), '# Contributing\n[the page](docs/page.md#usage)\n[bench](bench/README.md)\n');
  fs.writeFileSync(
    path.join(root, 'README.md'),
    [
      '# Tool', '## Usage', '[here](#usage) [there](docs/page.md#options) [code](index.js)',
      '[gone](docs/gone.md) [no anchor](#install)', '[repository only](bench/README.md)', '[up](../elsewhere.md)',
    ].join('\n'),
  );
  fs.writeFileSync(path.join(root, 'docs', 'page.md'), '# Page\n## Options\n[back](../README.md#usage) [wrong](../README.md#options)\n');

  assert.deepEqual(brokenLinks(root, ['README.md', 'CONTRIBUTING.md', 'docs/page.md']), [
    'README.md:4: docs/gone.md: no such file',
    'README.md:4: #install: no such anchor',
    'README.md:5: bench/README.md: not in the package, so broken in node_modules',
    'README.md:6: ../elsewhere.md: no such file',
    'CONTRIBUTING.md:2: docs/page.md#usage: no such anchor',
    'docs/page.md:3: ../README.md#options: no such anchor',
  ]);
});

test('every relative link and anchor of README.md, CONTRIBUTING.md and docs/ resolves', () => {
  assert.deepEqual(brokenLinks(paths.root, PAGES), []);
});

test('the README links to every page of docs/', () => {
  const linked = new Set(
    links(fs.readFileSync(path.join(paths.root, 'README.md'), 'utf8')).map(({ target }) => target.split('#')[0]),
  );
  assert.deepEqual(DOCS.filter((name) => !linked.has(`docs/${name}`)), []);
});

// The declarations sit at the package root, beside docs/, in the repository
// and in node_modules alike.
test("the declarations' doc comments point to pages and anchors that exist", () => {
  const found = [];
  for (const file of DECLARATIONS) {
    const text = fs.readFileSync(path.join(paths.root, file), 'utf8');
    for (const match of text.matchAll(/\bdocs\/[\w-]+\.md(?:#[\w-]+)?/g)) {
      const [page, anchor] = match[0].split('#');
      const there = fs.existsSync(path.join(paths.root, page));
      const ok = there && (anchor === undefined || anchors(fs.readFileSync(path.join(paths.root, page), 'utf8')).has(anchor));
      found.push({ file, target: match[0], ok });
    }
  }
  assert.ok(found.length > 0, 'the declarations link to docs/');
  assert.deepEqual(found.filter(({ ok }) => !ok), []);
});
