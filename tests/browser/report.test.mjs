// The HTML report of `varnet-qserver report` in a real browser: a database made by the real
// server, filled with the fixture day (tests/data/report-day.sql), the report written by the
// server's report command, opened from its file in Debian's chromium (headless). The page fetches
// nothing; its charts render as SVG with the bars the JSON report of the same days calls for; it
// prints. The screenshot and the printed PDF are left in the build folder.
//
// Environment (set by ctest): VARNET_QSERVER (the program of this build), VARNET_SCREENSHOTS
// (the folder for the screenshot and the PDF).
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { launch } from './lib/browser.mjs';
import { Program, requireFile, tempDir } from './lib/processes.mjs';

const qserver = requireFile(process.env.VARNET_QSERVER, 'varnet-qserver (VARNET_QSERVER)');
const shots = process.env.VARNET_SCREENSHOTS || tempDir();
fs.mkdirSync(shots, { recursive: true });
const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.join(here, '..', 'data', 'report-day.sql');

let dir;
let database;
let browser;

// The report command of the server, in UTC (the fixture's times are UTC).
function report(args) {
  return execFileSync(qserver, ['report', '--db', database, ...args], {
    env: { ...process.env, TZ: 'UTC0', ASAN_OPTIONS: 'detect_leaks=0' },
    maxBuffer: 16 * 1024 * 1024,
  }).toString();
}

before(async () => {
  dir = tempDir();
  database = path.join(dir, 'clinic.db');
  // The server makes the database (its tables at its schema version), then stops.
  const server = new Program('varnet-qserver', qserver, ['--listen', '127.0.0.1:0', '--db', database]);
  await server.start(/listening on [\d.]+:(\d+)/);
  await server.stop();
  execFileSync('sqlite3', [database], { input: fs.readFileSync(fixture) });
  browser = await launch(path.join(dir, 'chromium'));
});

after(async () => {
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Opens the page from its file, refusing (and counting) every other request it makes.
async function openReport(file) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const fetched = [];
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (request.url() === 'file://' + file) {
      request.continue();
    } else {
      fetched.push(request.url());
      request.abort();
    }
  });
  await page.goto('file://' + file, { waitUntil: 'load' });
  return { page, fetched };
}

// What each chart shows: per bar class, how many bars, and their heights and titles.
async function charts(page) {
  return page.evaluate(() => {
    const out = {};
    for (const figure of document.querySelectorAll('figure.chart')) {
      const svg = figure.querySelector('svg');
      const box = svg.getBoundingClientRect();
      const bars = [...svg.querySelectorAll('rect.bar')].map((rect) => ({
        kind: [...rect.classList].find((c) => c !== 'bar'),
        height: rect.getBoundingClientRect().height,
        title: rect.querySelector('title')?.textContent ?? '',
      }));
      out[figure.id] = { width: box.width, height: box.height, caption: figure.querySelector('figcaption').textContent, bars };
    }
    return out;
  });
}

const count = (chart, kind) => chart.bars.filter((bar) => bar.kind === kind).length;

// The word of the arrivals' bars in the report's language.
const english = { lang: 'en', arrivals: 'arrivals' };
const chinese = { lang: 'zh-CN', arrivals: '到达' };
const cases = [
  { what: 'the first day', args: ['--from', '2026-07-01', '--to', '2026-07-01'], file: 'report-2026-07-01', words: english },
  { what: 'every day kept', args: [], file: 'report-all', words: english },
  // The Chinese sample clinic: its names (fonts-noto-cjk draws them) and its language, zh-CN.
  { what: 'the second day, in Chinese', args: ['--from', '2026-07-02', '--to', '2026-07-02', '--sample', 'zh'], file: 'report-2026-07-02-zh', words: chinese },
  { what: 'every day kept, in Chinese', args: ['--sample', 'zh'], file: 'report-all-zh', words: chinese },
];

for (const c of cases) {
  test(`the HTML report of ${c.what} renders its charts as the figures say`, async () => {
    const figures = JSON.parse(report([...c.args, '--format', 'json']));
    const file = path.join(dir, `${c.file}.html`);
    fs.writeFileSync(file, report([...c.args, '--format', 'html']));
    const { page, fetched } = await openReport(file);
    try {
      assert.deepEqual(fetched, [], 'the page is one file: it fetches nothing');
      assert.equal(await page.evaluate(() => document.scripts.length), 0, 'the page runs no script');
      const shown = await charts(page);
      assert.deepEqual(Object.keys(shown).sort(), ['chart-arrivals', 'chart-queues', 'chart-queues-wait',
        'chart-scores', 'chart-wait', 'chart-workers', 'chart-workers-wait']);
      for (const [id, chart] of Object.entries(shown)) {
        assert.ok(chart.width > 300 && chart.height > 200, `${id} is drawn (${chart.width}x${chart.height})`);
      }

      // A bar per hour with arrivals; their heights in the proportion of the arrivals.
      const arrivals = shown['chart-arrivals'];
      const busy = figures.hours.filter((h) => h.arrivals > 0);
      assert.equal(count(arrivals, 'arrivals'), busy.length);
      const perArrival = arrivals.bars[0].height / busy[0].arrivals;
      // Hours are named by their clock time, with the day when the report spans days.
      const days = new Set(figures.hours.map((h) => h.start.slice(0, 10))).size;
      busy.forEach((hour, i) => {
        assert.ok(Math.abs(arrivals.bars[i].height - perArrival * hour.arrivals) < 0.5,
          `the bar of ${hour.start} stands for ${hour.arrivals}`);
        const label = hour.start.slice(days > 1 ? 5 : 11, 16).replace('T', ' ');
        assert.equal(arrivals.bars[i].title, `${label}: ${c.words.arrivals} ${hour.arrivals}`);
      });

      // Mean and 90th percentile wait: a bar of each per hour with calls.
      const called = figures.hours.filter((h) => h.calls > 0);
      assert.equal(count(shown['chart-wait'], 'mean'), called.length);
      assert.equal(count(shown['chart-wait'], 'p90'), called.length);
      // The 90th percentile never stands below the mean.
      const wait = shown['chart-wait'].bars;
      for (let i = 0; i + 1 < wait.length; i += 2) {
        assert.ok(wait[i + 1].height >= wait[i].height - 0.01, `${wait[i].title} / ${wait[i + 1].title}`);
      }

      // Per queue and per worker: served and not served.
      for (const [id, rows] of [['chart-queues', figures.queues], ['chart-workers', figures.workers]]) {
        assert.equal(count(shown[id], 'served'), rows.filter((r) => r.served > 0).length, id);
        assert.equal(count(shown[id], 'unserved'), rows.filter((r) => r.notServed > 0).length, id);
        assert.equal(count(shown[`${id}-wait`], 'mean'), rows.filter((r) => r.calls > 0).length, id);
      }
      // The score distribution: a bar per score given.
      assert.equal(count(shown['chart-scores'], 'scores'), Object.keys(figures.scores).length);

      // The page in the report's language: a Chinese one shows no English word but what the data
      // holds (the fixture's kind "reset", kept as stored).
      assert.equal(await page.evaluate(() => document.documentElement.lang), c.words.lang);
      if (c.words === chinese) {
        const shown = await page.evaluate(() => document.body.innerText);
        assert.deepEqual([...new Set(shown.match(/[A-Za-z]+/g) ?? [])].filter((w) => w !== 'reset'), [],
          'English words on the Chinese page');
      }

      const totals = await page.evaluate(() => ['total-arrivals', 'total-served', 'total-not-served']
        .map((id) => document.getElementById(id).textContent));
      assert.deepEqual(totals, [figures.arrivals, figures.served, figures.notServed].map(String));
      const tables = await page.evaluate(() => [...document.querySelectorAll('table tbody tr')]
        .map((tr) => [...tr.cells].map((td) => td.textContent)));
      for (const worker of figures.workers) {
        assert.ok(tables.some((row) => row[0] === worker.id && row[1] === worker.name && row[2] === String(worker.served)),
          `${worker.id} ${worker.name} in ${JSON.stringify(tables)}`);
      }

      await page.screenshot({ path: path.join(shots, `${c.file}.png`), fullPage: true });

      // Printed: no page background, the charts kept, a PDF of whole pages.
      await page.emulateMediaType('print');
      const printed = await page.evaluate(() => ({
        background: getComputedStyle(document.body).backgroundColor,
        charts: [...document.querySelectorAll('figure.chart svg')].filter((svg) => svg.getBoundingClientRect().height > 0).length,
      }));
      assert.equal(printed.background, 'rgba(0, 0, 0, 0)');
      assert.equal(printed.charts, 7);
      const pdf = await page.pdf({ path: path.join(shots, `${c.file}.pdf`), format: 'A4', printBackground: false });
      assert.ok(pdf.length > 10000, `a PDF was printed (${pdf.length} bytes)`);
    } finally {
      await page.close();
    }
  });
}
