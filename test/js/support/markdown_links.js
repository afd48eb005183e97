'use strict';

// The relative links of Markdown pages and the anchors they point to, as
// GitHub renders them: a heading's anchor is its text as shown (code spans
// without their backticks, emphasis without its marks, a link as its text),
// lower-cased, with everything but letters, marks, digits, connector
// punctuation (`_`), blanks and hyphens taken out and each blank made a
// hyphen; a heading whose anchor is taken already gets `-1`, `-2`, ... An
// HTML element's `id` or `name` is an anchor as it stands.

const fs = require('node:fs');
const path = require('node:path');

// Fenced code keeps its lines (as blank ones), so that a link's line number
// is that of the page.
function withoutFences(markdown) {
  let fence = null;
  return markdown
    .split('\n')
    .map((line) => {
      const open = /^\s*(`{3,}|~{3,})/.exec(line);
      if (fence === null && open) {
        fence = open[1];
        return '';
      }
      if (fence !== null) {
        if (line.trim().startsWith(fence) && line.trim().replace(/[`~]/g, '') === '') fence = null;
        return '';
      }
      return line;
    })
    .join('\n');
}

function headingText(raw) {
  return raw
    .replace(/\s+#+\s*$/, '')
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/<[^>]+>/g, '')
    .replace(/`/g, '')
    .replace(/(\*{1,3})(\S(?:.*?\S)?)\1/g, '$2')
    .trim();
}

function slug(text) {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{M}\p{N}\p{Pc} -]/gu, '')
    .replace(/ /g, '-');
}

function anchors(markdown) {
  const found = new Set();
  const counts = new Map();
  const text = withoutFences(markdown);
  for (const line of text.split('\n')) {
    const heading = /^ {0,3}#{1,6}\s+(.*)$/.exec(line);
    if (heading) {
      const base = slug(headingText(heading[1]));
      const seen = counts.get(base) ?? 0;
      counts.set(base, seen + 1);
      found.add(seen === 0 ? base : `${base}-${seen}`);
    }
  }
  for (const match of text.matchAll(/<[a-z][^>]*\s(?:id|name)="([^"]+)"/gi)) found.add(match[1]);
  return found;
}

// Each inline link `[text](target)` outside code, with its line. A link may
// run over a line break, as a wrapped paragraph has it.
function links(markdown) {
  const text = withoutFences(markdown).replace(/(`+)[\s\S]*?\1/g, (span) => span.replace(/[^\n]/g, ' '));
  const found = [];
  for (const match of text.matchAll(/\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)) {
    found.push({ target: match[1], line: text.slice(0, match.index).split('\n').length });
  }
  return found;
}

function isExternal(target) {
  return /^[a-z][a-z0-9+.-]*:/i.test(target);
}

// Whether npm puts `file` (relative to the package root, `/`-separated) in
// the tarball: the manifest's "files" entries, and what npm always packs.
function isShipped(file, manifest) {
  if (['package.json', 'README.md', 'LICENSE'].includes(file)) return true;
  return (manifest.files ?? []).some((entry) =>
    entry.endsWith('/') ? file.startsWith(entry) : file === entry || file.startsWith(`${entry}/`),
  );
}

// Every broken relative link of `pages` (paths relative to `root`): a file
// that is not there, an anchor its page does not have, and, for a page the
// package ships, a file the package does not ship (the link would be broken
// in node_modules). Returns `page:line: target: why`, in page order.
function brokenLinks(root, pages) {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const anchorsOf = new Map();
  const anchorsIn = (file) => {
    if (!anchorsOf.has(file)) anchorsOf.set(file, anchors(fs.readFileSync(path.join(root, file), 'utf8')));
    return anchorsOf.get(file);
  };
  const broken = [];
  for (const page of pages) {
    const shipped = isShipped(page, manifest);
    for (const { target, line } of links(fs.readFileSync(path.join(root, page), 'utf8'))) {
      if (isExternal(target)) continue;
      const where = `${page}:${line}: ${target}`;
      const [filePart, anchor] = target.split('#', 2);
      const file = filePart === ''
        ? page
        : path.posix.normalize(path.posix.join(path.posix.dirname(page), decodeURIComponent(filePart)));
      if (file.startsWith('../') || !fs.existsSync(path.join(root, file))) {
        broken.push(`${where}: no such file`);
        continue;
      }
      const packed = fs.statSync(path.join(root, file)).isDirectory() ? `${file.replace(/\/$/, '')}/` : file;
      if (shipped && !isShipped(packed, manifest)) {
        broken.push(`${where}: not in the package, so broken in node_modules`);
        continue;
      }
      if (anchor !== undefined && !(file.endsWith('.md') && anchorsIn(file).has(decodeURIComponent(anchor)))) {
        broken.push(`${where}: no such anchor`);
      }
    }
  }
  return broken;
}

module.exports = { anchors, brokenLinks, headingText, links, slug };
