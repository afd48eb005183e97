#!/usr/bin/env node
'use strict';

// node bench/plot.js RESULTS.json OUTPUT.svg
// Draws the per-argument cost of the arguments benchmark against the number
// of arguments (logarithmic axis, from 100 up: at one argument the figure is
// the fixed cost of a call, which the table gives): one colour per
// contender, solid for the failing exec timed in-process, dashed for the
// slope through a real hand-off. Plain SVG, no dependency.

const fs = require('node:fs');

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  process.stderr.write('usage: node bench/plot.js RESULTS.json OUTPUT.svg\n');
  process.exit(2);
}
const results = JSON.parse(fs.readFileSync(input, 'utf8'));
const data = results.arguments;
if (!data) throw new Error(`${input} has no arguments results (run with --only=arguments or all)`);

const plain = (label) => label.replace(/`/g, '');
const smallest = 100;
const series = [
  ...data.inProcess.map((row) => ({
    key: plain(row.label),
    label: row.kind === 'floor' ? plain(row.label) : `${plain(row.label)}, failing exec in-process`,
    dashed: false,
    points: data.sizes.map((size) => [size, row.perArgument[size]]),
  })),
  ...data.handoff.map((row) => ({
    key: plain(row.label),
    label: `${plain(row.label)}, slope through a hand-off`,
    dashed: true,
    points: data.handoffSizes.slice(1).map((size) => [size, row.perArgument[size]]),
  })),
].map((s) => ({ ...s, points: s.points.filter(([x, y]) => x >= smallest && y > 0) }));

const width = 760;
const margin = { left: 70, right: 40, top: 40, bottom: 64 + series.length * 15 };
const plotW = width - margin.left - margin.right;
const plotH = 260;
const height = margin.top + plotH + margin.bottom;
const xs = series.flatMap((s) => s.points.map(([x]) => x));
const ys = series.flatMap((s) => s.points.map(([, y]) => y));
const xMin = Math.log10(Math.min(...xs));
const xMax = Math.log10(Math.max(...xs));
const yMax = Math.max(...ys) * 1.1;
const x = (value) => margin.left + ((Math.log10(value) - xMin) / (xMax - xMin)) * plotW;
const y = (value) => margin.top + plotH - (value / yMax) * plotH;
const palette = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#17becf', '#7f7f7f'];
const keys = [...new Set(series.map((s) => s.key))];
const colourOf = (key) => palette[keys.indexOf(key) % palette.length];
const escape = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;');

const parts = [];
parts.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" font-family="sans-serif" font-size="12">`);
parts.push(`<rect width="${width}" height="${height}" fill="white"/>`);
parts.push(`<text x="${width / 2}" y="22" text-anchor="middle" font-size="14">Argument conversion: ns per argument against the number of arguments</text>`);
const step = yMax > 500 ? 100 : 50;
for (let tick = 0; tick <= yMax; tick += step) {
  parts.push(`<line x1="${margin.left}" x2="${margin.left + plotW}" y1="${y(tick)}" y2="${y(tick)}" stroke="#ddd"/>`);
  parts.push(`<text x="${margin.left - 6}" y="${y(tick) + 4}" text-anchor="end">${tick}</text>`);
}
for (const size of [...new Set(xs)].sort((a, b) => a - b)) {
  parts.push(`<line x1="${x(size)}" x2="${x(size)}" y1="${margin.top}" y2="${margin.top + plotH}" stroke="#eee"/>`);
  parts.push(`<text x="${x(size)}" y="${margin.top + plotH + 16}" text-anchor="middle">${size.toLocaleString('en-US')}</text>`);
}
parts.push(`<rect x="${margin.left}" y="${margin.top}" width="${plotW}" height="${plotH}" fill="none" stroke="#333"/>`);
parts.push(`<text x="${margin.left + plotW / 2}" y="${margin.top + plotH + 34}" text-anchor="middle">arguments (log scale)</text>`);
parts.push(`<text transform="translate(18 ${margin.top + plotH / 2}) rotate(-90)" text-anchor="middle">ns per argument</text>`);
series.forEach((s, at) => {
  const colour = colourOf(s.key);
  const path = s.points.map(([px, py], i) => `${i ? 'L' : 'M'}${x(px).toFixed(1)},${y(py).toFixed(1)}`).join(' ');
  parts.push(`<path d="${path}" fill="none" stroke="${colour}" stroke-width="2"${s.dashed ? ' stroke-dasharray="6 4"' : ''}/>`);
  for (const [px, py] of s.points) {
    parts.push(`<circle cx="${x(px).toFixed(1)}" cy="${y(py).toFixed(1)}" r="3" fill="${colour}"/>`);
  }
  const legendY = margin.top + plotH + 54 + at * 15;
  parts.push(`<line x1="${margin.left}" x2="${margin.left + 28}" y1="${legendY - 4}" y2="${legendY - 4}" stroke="${colour}" stroke-width="2"${s.dashed ? ' stroke-dasharray="6 4"' : ''}/>`);
  parts.push(`<text x="${margin.left + 36}" y="${legendY}">${escape(s.label)}</text>`);
});
parts.push('</svg>');
fs.writeFileSync(output, parts.join('\n') + '\n');
