// The Grafana dashboard (docs/grafana/varnet-dashboard.json) against a real Prometheus: the
// queue server and the hall board of this build play the scripted morning (morning.mjs) while
// Debian's prometheus scrapes both every second; then every panel's query is evaluated through
// Prometheus' HTTP API and must return series, built from metric names the server or the board
// really expose, with the labels its legend names, and the morning's values where they are
// exact. promtool checks the scraped texts, and every metric family shown by either program is
// on some panel.
//
// Environment (set by ctest): VARNET_QSERVER, VARNET_BOARD (the programs of this build).
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { Program, freePort, requireFile, tempDir } from '../browser/lib/processes.mjs';
import { Site, steps, waitUntil } from './morning.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dashboardFile = path.join(here, '../../docs/grafana/varnet-dashboard.json');
const qserver = requireFile(process.env.VARNET_QSERVER, 'varnet-qserver (VARNET_QSERVER)');
const boardProgram = requireFile(process.env.VARNET_BOARD, 'varnet-board (VARNET_BOARD)');
// What Grafana puts in place of its interval variables, for a scrape every second.
const RATE_INTERVAL = '1m';

let dir;
let site;
let prometheus;
let prometheusUrl;


async function query(expr) {
  const answer = await fetch(`${prometheusUrl}/api/v1/query?query=${encodeURIComponent(expr)}`);
  const body = await answer.json();
  assert.equal(body.status, 'success', `${expr}: ${JSON.stringify(body)}`);
  return body.data;
}

// The value of each series of an instant vector, keyed by its labels but the name, the job and
// the instance, as "k=v,k=v" (sorted).
function byLabels(data) {
  const out = {};
  for (const series of data.result) {
    const key = Object.entries(series.metric).filter(([k]) => !['__name__', 'instance', 'job'].includes(k))
      .sort().map(([k, v]) => `${k}=${v}`).join(',');
    out[key] = Number(series.value[1]);
  }
  return out;
}

// The families a text in the exposition format declares, with the sample names of each.
function exposedNames(text) {
  const names = new Set();
  for (const [, name, type] of text.matchAll(/^# TYPE (\S+) (\S+)$/gm)) {
    names.add(name);
    if (type === 'histogram') for (const suffix of ['_bucket', '_sum', '_count']) names.add(name + suffix);
  }
  return names;
}

function panelsOf(dashboard) {
  return dashboard.panels.flatMap((panel) => [panel, ...(panel.panels ?? [])]).filter((panel) => panel.type !== 'row');
}

before(async () => {
  dir = tempDir();
  site = new Site({ qserver, board: boardProgram, dir });
  await site.start();
  const port = await freePort();
  prometheusUrl = `http://127.0.0.1:${port}`;
  fs.writeFileSync(path.join(dir, 'prometheus.yml'), [
    'global:',
    '  scrape_interval: 1s',
    '  evaluation_interval: 1s',
    'scrape_configs:',
    '  - job_name: varnet-qserver',
    '    static_configs:',
    `      - targets: ['127.0.0.1:${site.httpPort}']`,
    '  - job_name: varnet-board',
    '    static_configs:',
    `      - targets: ['127.0.0.1:${site.boardPort}']`,
    '',
  ].join('\n'));
  // Its log goes to stderr: read it as the program's output.
  prometheus = new Program('prometheus', 'sh', ['-c', 'exec prometheus "$@" 2>&1', 'prometheus',
    `--config.file=${path.join(dir, 'prometheus.yml')}`, `--storage.tsdb.path=${path.join(dir, 'tsdb')}`,
    `--web.listen-address=127.0.0.1:${port}`]);
  await prometheus.start(/Server is ready to receive web requests/, 30000);
  await waitUntil(async () => {
    const up = (await query('up')).result;
    if (up.length === 2 && up.every((series) => series.value[1] === '1')) return true;
    const targets = await (await fetch(`${prometheusUrl}/api/v1/targets`)).json();
    throw new Error(JSON.stringify(targets.data.activeTargets.map((t) => [t.scrapeUrl, t.health, t.lastError])));
  }, 'Prometheus scraping the server and the board', 20000);
});

after(async () => {
  await prometheus?.stop();
  await site?.stop();
});

test('every panel of the dashboard loads its query from what the server and the board expose, with the morning\'s values', async () => {
  const dashboard = JSON.parse(fs.readFileSync(dashboardFile, 'utf8'));
  assert.deepEqual(dashboard.__inputs.map((input) => input.name), ['DS_PROMETHEUS']);
  const panels = panelsOf(dashboard);
  assert.equal(new Set(dashboard.panels.flatMap((p) => [p, ...(p.panels ?? [])]).map((p) => p.id)).size,
    dashboard.panels.flatMap((p) => [p, ...(p.panels ?? [])]).length, 'panel ids are unique');

  for (const [index, step] of steps.entries()) {
    await step.act(site);
    if (index === 2) {
      // A reload on SIGHUP with the same file: applied.
      site.server.child.kill('SIGHUP');
      await waitUntil(() => (site.server.log.includes('event=reload ') ? true : undefined), 'the reload');
    }
  }
  const last = steps[steps.length - 1];
  // Prometheus has scraped the morning's end, and a few seconds more for the rates.
  await waitUntil(async () => {
    const waiting = byLabels(await query('varnet_waiting_clients'));
    const want = { 'queue=01': last.queues['01'].waiting, 'queue=02': last.queues['02'].waiting };
    assert.deepEqual(waiting, want);
    return true;
  }, 'Prometheus seeing the morning\'s end', 20000);
  await new Promise((resolve) => setTimeout(resolve, 3000));

  const serverText = await site.serverMetrics();
  const boardText = await site.boardMetrics();
  const exposed = new Set([...exposedNames(serverText), ...exposedNames(boardText)]);
  for (const [who, text] of [['server', serverText], ['board', boardText]]) {
    const checked = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8' });
    assert.equal(checked.error, undefined, `promtool: ${checked.error}`);
    assert.equal(checked.status, 0, `promtool check metrics on the ${who}'s text:\n${checked.stdout}${checked.stderr}`);
  }

  // The morning's exact values, by panel title and then by query (refId), each series by its
  // labels; "> 0" where the morning made it grow, without an exact figure (rates, latencies).
  const positive = '> 0';
  const expected = {
    'Waiting per queue': { A: { 'queue=01': 2, 'queue=02': 1 } },
    'Desks by state': { A: { 'state=serving': 1, 'state=idle': 1, 'state=paused': 1 } },
    'Alerts raised': {
      A: { 'kind=oldest_wait,queue=01': 0, 'kind=waiting,queue=01': 0, 'kind=oldest_wait,queue=02': 0, 'kind=waiting,queue=02': 1 },
    },
    'Tickets issued per minute': { A: { 'queue=01': positive, 'queue=02': positive } },
    'Tickets served per minute': { A: { 'queue=01': positive, 'queue=02': positive } },
    'Command latency': { A: { '': positive }, B: { '': positive }, C: { '': positive } },
    'Connections and callers': { A: { '': 2 }, B: { '': 4 } },
    'Errors sent and failed log-ins': { B: { '': positive } },
    'Read-only': { A: { '': 0 } },
    'Last reload': { A: { '': 1 } },
    'Last daily reset': { A: { '': 1 } },
    'Board link to the server': { A: { '': 1 }, B: { '': 0 } },
    'Displays live': { A: { 'display=hall': 1 } },
    'Calls shown per minute': { A: { 'display=hall': positive } },
    'Display log-ins refused': { A: { 'display=hall': 0 } },
    'Kiosk tickets per minute': { A: { '': positive } },
  };
  const shown = new Set();
  for (const panel of panels) {
    assert.equal(panel.datasource?.uid, '${DS_PROMETHEUS}', `${panel.title}: its data source`);
    assert.ok(panel.targets?.length > 0, `${panel.title}: no query`);
    for (const target of panel.targets) {
      const what = `${panel.title} ${target.refId}: ${target.expr}`;
      const names = target.expr.match(/\bvarnet_[a-z0-9_]+/g) ?? [];
      assert.ok(names.length > 0, `${what}: no metric of the server or the board`);
      for (const name of names) {
        assert.ok(exposed.has(name), `${what}: ${name} is exposed by neither program`);
        shown.add(name.replace(/_(bucket|sum|count)$/, ''));
      }
      const data = await query(target.expr.replaceAll('$__rate_interval', RATE_INTERVAL));
      assert.equal(data.resultType, 'vector', what);
      assert.ok(data.result.length > 0, `${what}: no series`);
      for (const series of data.result) {
        for (const [, label] of (target.legendFormat ?? '').matchAll(/\{\{(\w+)\}\}/g)) {
          assert.ok(label in series.metric, `${what}: the legend's {{${label}}} is not a label of ${JSON.stringify(series.metric)}`);
        }
        assert.ok(Number.isFinite(Number(series.value[1])), `${what}: ${series.value[1]}`);
      }
      const values = byLabels(data);
      for (const [labels, value] of Object.entries(expected[panel.title]?.[target.refId] ?? {})) {
        assert.ok(labels in values, `${what}: no series ${labels} among ${JSON.stringify(values)}`);
        if (value === positive) assert.ok(values[labels] > 0, `${what}: ${labels} is ${values[labels]}`);
        else assert.equal(values[labels], value, `${what}: ${labels}`);
      }
    }
  }
  // The ages of the reload and the daily reset, and the server's version and uptime.
  const ages = byLabels(await query('(time() - varnet_last_reload_timestamp_seconds) and (varnet_last_reload_timestamp_seconds > 0)'));
  assert.ok(Object.values(ages)[0] >= 0 && Object.values(ages)[0] < 120, JSON.stringify(ages));
  const build = (await query('varnet_build_info')).result;
  assert.match(build[0].metric.version, /^\d+\.\d+/);
  // Every family either program exposes is on a panel.
  for (const text of [serverText, boardText]) {
    for (const [, name] of text.matchAll(/^# TYPE (\S+) \S+$/gm)) {
      assert.ok(shown.has(name), `${name} is on no panel`);
    }
  }
});
