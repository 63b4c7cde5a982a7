// The operator's console. Reads only this server's own routes (same origin):
// /console/api/templates, /console/api/space, /registry/vm, /registry/pull,
// /registry/disk, HEAD /download/..., and /metrics. Every text that comes
// from the store is inserted as text (textContent), never as markup.
'use strict';

(function () {
  const SVG = 'http://www.w3.org/2000/svg';
  const PAGE_ROWS = 100;
  const HEALTH_EVERY_MS = 5000;
  const TEMPLATES_EVERY_MS = 30000;
  const SPACE_EVERY_MS = 60000;
  const HISTORY_MS = 10 * 60 * 1000;
  const CHART_ROWS = 25;

  const $ = (id) => document.getElementById(id);

  // An element with fixed attributes and children (strings become text).
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, value);
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function svg(tag, attrs, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function formatBytes(bytes) {
    if (!Number.isFinite(bytes)) return '';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    let value = bytes;
    let unit = 0;
    while (Math.abs(value) >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit++;
    }
    return (unit === 0 ? String(value) : value.toFixed(value < 10 ? 2 : 1)) + ' ' + units[unit];
  }

  function pad(n) { return String(n).padStart(2, '0'); }

  function formatTime(ms) {
    if (!ms) return '';
    const d = new Date(ms);
    return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()) + ' ' +
        pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds()) + ' UTC';
  }

  function formatDuration(seconds) {
    if (!Number.isFinite(seconds) || seconds < 0) return '';
    const s = Math.floor(seconds);
    const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600);
    const m = Math.floor(s % 3600 / 60), r = s % 60;
    if (d > 0) return d + ' d ' + h + ' h';
    if (h > 0) return h + ' h ' + m + ' min';
    if (m > 0) return m + ' min ' + r + ' s';
    return r + ' s';
  }

  function formatRate(value) {
    if (value === null || !Number.isFinite(value)) return '\u2014';
    return value >= 10 ? value.toFixed(0) : value.toFixed(2);
  }

  // A download URL path as the pull reply gives it (raw names), encoded
  // segment by segment for a link or a request.
  function encodePath(path) { return path.split('/').map(encodeURIComponent).join('/'); }

  function showError(text) {
    const p = $('error');
    p.textContent = text;
    p.hidden = !text;
  }

  async function getJson(url) {
    const reply = await fetch(url, {cache: 'no-store', credentials: 'same-origin'});
    let parsed = null;
    try { parsed = await reply.json(); } catch (e) { parsed = null; }
    if (!reply.ok || !parsed || parsed.status !== 'OK') {
      const message = parsed && parsed.message ? parsed.message : reply.status + ' ' + reply.statusText;
      const error = new Error(url.split('?')[0] + ': ' + message);
      error.status = reply.status;
      throw error;
    }
    return parsed.body;
  }

  // Runs the tasks with at most `limit` at a time.
  async function inTurns(tasks, limit) {
    let next = 0;
    async function worker() {
      while (next < tasks.length) {
        const task = tasks[next++];
        await task();
      }
    }
    await Promise.all(Array.from({length: Math.min(limit, tasks.length)}, worker));
  }

  // ---- Views --------------------------------------------------------------

  const views = {};
  let current = null;

  function route() {
    let hash = location.hash.replace(/^#/, '');
    try { hash = decodeURIComponent(hash); } catch (e) { hash = ''; }
    let name = hash.split('/')[0] || 'templates';
    let argument = hash.indexOf('/') >= 0 ? hash.slice(hash.indexOf('/') + 1) : '';
    if (!views[name]) name = 'templates';
    if (current && current !== views[name]) current.leave();
    for (const key of ['templates', 'space', 'health']) {
      $('nav-' + key).classList.toggle('active', key === name || (key === 'templates' && name === 'template'));
    }
    for (const section of document.querySelectorAll('main > section')) {
      section.hidden = section.id !== 'view-' + name;
    }
    showError('');
    current = views[name];
    current.enter(argument);
  }

  // A view refreshed every `every` ms while it is shown.
  function periodic(load, every) {
    let timer = null;
    let generation = 0;
    return {
      enter() {
        const mine = ++generation;
        const tick = async () => {
          try {
            await load();
          } catch (e) {
            if (mine === generation) showError(e.message);
          }
          if (mine === generation) timer = setTimeout(tick, every);
        };
        tick();
      },
      leave() {
        generation++;
        clearTimeout(timer);
      },
    };
  }

  // ---- Templates ------------------------------------------------------------

  const table = {
    rows: [],
    shown: [],
    key: 'id',
    descending: false,
    query: '',
    page: 0,
  };

  function compareRows(a, b) {
    const x = a[table.key], y = b[table.key];
    let order = 0;
    if (typeof x === 'number') order = x - y;
    else order = x < y ? -1 : x > y ? 1 : 0;
    if (order === 0) order = a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
    return table.descending ? -order : order;
  }

  function applyView() {
    const q = table.query;
    table.shown = q ? table.rows.filter((row) => row.search.includes(q)) : table.rows.slice();
    table.shown.sort(compareRows);
    const pages = Math.max(1, Math.ceil(table.shown.length / PAGE_ROWS));
    table.page = Math.min(table.page, pages - 1);
    renderTemplates();
  }

  function renderTemplates() {
    const start = table.page * PAGE_ROWS;
    const slice = table.shown.slice(start, start + PAGE_ROWS);
    const fragment = document.createDocumentFragment();
    for (const row of slice) {
      const link = el('a', {href: '#template/' + encodeURIComponent(row.id)}, row.id);
      const idCell = el('td', {class: 'id'}, link);
      if (row.name && row.name !== row.id) idCell.append(' ', el('span', {class: 'muted'}, row.name));
      fragment.append(el('tr', {},
          idCell,
          el('td', {class: 'num'}, row.versions),
          el('td', {class: 'tag'}, row.latest_tag),
          el('td', {class: 'num'}, formatBytes(row.size)),
          el('td', {class: 'pushed'}, formatTime(row.pushed_ms))));
    }
    $('templates-rows').replaceChildren(fragment);
    const pages = Math.max(1, Math.ceil(table.shown.length / PAGE_ROWS));
    $('page-info').textContent = 'page ' + (table.page + 1) + ' of ' + pages;
    $('page-prev').disabled = table.page === 0;
    $('page-next').disabled = table.page >= pages - 1;
    const total = table.rows.length;
    $('templates-count').textContent = table.shown.length === total
        ? total + ' templates'
        : table.shown.length + ' of ' + total + ' templates';
    for (const th of document.querySelectorAll('#templates-table th')) {
      th.classList.toggle('sorted-asc', th.dataset.key === table.key && !table.descending);
      th.classList.toggle('sorted-desc', th.dataset.key === table.key && table.descending);
    }
  }

  async function loadTemplates() {
    const rows = await getJson('/console/api/templates');
    for (const row of rows) {
      row.search = (row.id + '\n' + row.name + '\n' + row.latest_tag).toLowerCase();
    }
    table.rows = rows;
    applyView();
    // When the first rows were drawn, from the start of the page's load
    // (read by bench/console).
    if (!document.body.dataset.firstScreenMs) {
      document.body.dataset.firstScreenMs = String(Math.round(performance.now()));
    }
  }

  views.templates = periodic(loadTemplates, TEMPLATES_EVERY_MS);

  function setUpTable() {
    let typing = null;
    $('search').addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(() => {
        table.query = $('search').value.trim().toLowerCase();
        table.page = 0;
        applyView();
      }, 120);
    });
    for (const th of document.querySelectorAll('#templates-table th')) {
      th.addEventListener('click', () => {
        const key = th.dataset.key;
        if (table.key === key) {
          table.descending = !table.descending;
        } else {
          table.key = key;
          // Numbers and times read best largest or newest first.
          table.descending = key !== 'id' && key !== 'latest_tag';
        }
        applyView();
      });
    }
    $('page-prev').addEventListener('click', () => {
      if (table.page > 0) table.page--;
      renderTemplates();
    });
    $('page-next').addEventListener('click', () => {
      table.page++;
      applyView();
    });
  }

  // ---- One template -----------------------------------------------------------

  let templateGeneration = 0;

  // "sha-256=:BASE64:" from a Repr-Digest header, or "".
  function sha256Of(header) {
    if (!header) return '';
    const match = /(?:^|,)\s*sha-256=:([A-Za-z0-9+/=]+):/.exec(header);
    return match ? match[1] : '';
  }

  function fileRows(pulled) {
    const files = [];
    const add = (kind, path) => {
      if (!path || path.endsWith('/')) return;  // the version has no such file
      files.push({kind, path, name: path.slice(path.lastIndexOf('/') + 1)});
    };
    add('configuration', pulled.config_file);
    add('NVRAM', pulled.nvram);
    for (const path of Object.values(pulled.images || {})) add('image', path);
    for (const path of Object.values(pulled.state_files || {})) add('state file', path);
    return files;
  }

  function versionSection(vm, version) {
    const heading = el('h3', {}, 'Version ' + version.number);
    if (version.tag) heading.append(' \u00b7 tag ', el('span', {class: 'tag'}, version.tag));
    heading.append(' \u00b7 ' + formatBytes(version.size));
    const section = el('div', {class: 'version', 'data-version': String(version.number)}, heading);
    if (version.description) section.append(el('p', {class: 'muted'}, version.description));
    const body = el('tbody', {});
    body.append(el('tr', {}, el('td', {colspan: '5', class: 'muted'}, 'Loading files\u2026')));
    section.append(el('table', {class: 'grid files'},
        el('thead', {}, el('tr', {},
            el('th', {}, 'File'), el('th', {}, 'Kind'), el('th', {class: 'num'}, 'Size'),
            el('th', {}, 'Digest (SHA-256)'), el('th', {}, 'Download'))),
        body));
    return {section, body};
  }

  async function enterTemplate(id) {
    const mine = ++templateGeneration;
    $('template-title').textContent = id;
    $('template-summary').textContent = '';
    const list = $('template-versions');
    list.replaceChildren();
    let vm;
    try {
      vm = await getJson('/registry/vm?id=' + encodeURIComponent(id));
    } catch (e) {
      if (mine === templateGeneration) {
        showError(e.status === 404 ? 'No template ' + JSON.stringify(id) + ' in the store.' : e.message);
      }
      return;
    }
    if (mine !== templateGeneration) return;
    const versions = (vm.versions || []).slice().reverse();  // newest first
    $('template-summary').textContent = 'name ' + vm.name + ' \u00b7 ' + versions.length +
        (versions.length === 1 ? ' version' : ' versions') + ' \u00b7 ' + formatBytes(vm.size);
    const heads = new Map();  // download path -> promise of {size, digest}
    const head = (path) => {
      if (!heads.has(path)) {
        heads.set(path, fetch(encodePath(path), {method: 'HEAD', cache: 'no-store'}).then((r) => ({
          ok: r.ok,
          size: r.ok ? Number(r.headers.get('Content-Length')) : NaN,
          digest: r.ok ? sha256Of(r.headers.get('Repr-Digest')) : '',
        }), () => ({ok: false, size: NaN, digest: ''})));
      }
      return heads.get(path);
    };
    const tasks = [];
    for (const version of versions) {
      const {section, body} = versionSection(vm, version);
      list.append(section);
      tasks.push(async () => {
        if (mine !== templateGeneration) return;
        let pulled;
        try {
          pulled = await getJson('/registry/pull?id=' + encodeURIComponent(vm.id) + '&version=' + version.number);
        } catch (e) {
          body.replaceChildren(el('tr', {}, el('td', {colspan: '5', class: 'error'}, e.message)));
          return;
        }
        const files = fileRows(pulled);
        const rows = await Promise.all(files.map(async (file) => {
          const info = await head(file.path);
          const link = el('a', {href: encodePath(file.path), download: file.name}, 'download');
          return el('tr', {class: 'file'},
              el('td', {class: 'name'}, file.name),
              el('td', {}, file.kind),
              el('td', {class: 'num size'}, info.ok ? formatBytes(info.size) : 'missing'),
              el('td', {class: 'digest'}, info.digest ? el('code', {}, info.digest) : ''),
              el('td', {}, link));
        }));
        if (mine !== templateGeneration) return;
        body.replaceChildren(...rows);
        if (rows.length === 0) body.append(el('tr', {}, el('td', {colspan: '5', class: 'muted'}, 'No files.')));
      });
    }
    await inTurns(tasks, 4);
  }

  views.template = {
    enter: (id) => { enterTemplate(id); },
    leave: () => { templateGeneration++; },
  };

  // ---- Space ----------------------------------------------------------------

  function drawDiskBar(disk) {
    const used = Math.max(0, disk.total - disk.free);
    const share = disk.total > 0 ? used / disk.total : 0;
    $('disk-figures').textContent = formatBytes(used) + ' used of ' + formatBytes(disk.total) +
        ' (' + (share * 100).toFixed(1) + ' %), ' + formatBytes(disk.free) + ' free';
    const width = 1000, height = 28;
    const chart = svg('svg', {viewBox: '0 0 ' + width + ' ' + height, id: 'disk-svg', role: 'img'});
    chart.append(svg('title', {}, $('disk-figures').textContent));
    chart.append(svg('rect', {class: 'free', x: 0, y: 0, width, height, rx: 4}));
    chart.append(svg('rect', {class: 'used', id: 'disk-used', x: 0, y: 0, width: (share * width).toFixed(1), height, rx: 4}));
    $('disk-bar').replaceChildren(chart);
    $('disk-bar').dataset.used = String(used);
    $('disk-bar').dataset.total = String(disk.total);
  }

  function drawSpace(space) {
    const rows = [];
    const top = space.templates.slice(0, CHART_ROWS);
    const rest = space.templates.slice(CHART_ROWS);
    let ownTotal = 0;
    for (const t of space.templates) ownTotal += t.own;
    for (const t of top) rows.push({label: t.id, own: t.own, shared: t.shared, kind: 'template'});
    if (rest.length > 0) {
      const others = {label: rest.length + ' other templates', own: 0, shared: 0, kind: 'others'};
      for (const t of rest) { others.own += t.own; others.shared += t.shared; }
      rows.push(others);
    }
    rows.push({label: 'Shared by several templates (each file once)', own: 0, shared: space.shared_bytes, kind: 'shared', solid: true});
    $('space-summary').textContent = formatBytes(ownTotal) + ' in files of one template only, ' +
        formatBytes(space.shared_bytes) + ' in ' + space.shared_files +
        ' files listed by several templates (counted once): ' +
        formatBytes(ownTotal + space.shared_bytes) + ' in all.';

    const rowHeight = 24, labelWidth = 320, valueWidth = 200, width = 1200;
    const barWidth = width - labelWidth - valueWidth;
    const max = Math.max(1, ...rows.map((r) => r.own + r.shared));
    const height = rows.length * rowHeight + 8;
    const chart = svg('svg', {viewBox: '0 0 ' + width + ' ' + height, id: 'space-svg', role: 'img'});
    const defs = svg('defs');
    const hatch = svg('pattern', {id: 'hatch', width: 6, height: 6, patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)'});
    hatch.append(svg('rect', {width: 6, height: 6, fill: '#f6dcc0'}));
    hatch.append(svg('rect', {width: 3, height: 6, fill: '#e38b2c'}));
    defs.append(hatch);
    chart.append(defs);
    rows.forEach((row, i) => {
      const y = i * rowHeight + 4;
      const g = svg('g', {class: 'space-row', 'data-kind': row.kind});
      const label = svg('text', {x: labelWidth - 8, y: y + 15, 'text-anchor': 'end'}, row.label);
      label.append(svg('title', {}, row.label));
      g.append(label);
      const ownWidth = row.own / max * barWidth;
      const sharedWidth = row.shared / max * barWidth;
      if (row.own > 0) g.append(svg('rect', {class: 'own', x: labelWidth, y, width: ownWidth.toFixed(1), height: rowHeight - 6}));
      if (row.shared > 0) {
        const part = {class: row.solid ? 'shared-solid' : 'shared', x: (labelWidth + ownWidth).toFixed(1), y, width: sharedWidth.toFixed(1), height: rowHeight - 6};
        if (!row.solid) part.fill = 'url(#hatch)';
        g.append(svg('rect', part));
      }
      const value = row.kind === 'shared' ? formatBytes(row.shared)
          : formatBytes(row.own) + (row.shared > 0 ? ' + ' + formatBytes(row.shared) + ' shared' : '');
      g.append(svg('text', {x: labelWidth + ownWidth + sharedWidth + 6, y: y + 15}, value));
      chart.append(g);
    });
    const legend = el('div', {class: 'legend'},
        el('span', {}, el('span', {class: 'swatch own'}), 'only this template'),
        el('span', {}, el('span', {class: 'swatch shared'}), 'shared with other templates (counted once, in the last bar)'));
    $('space-chart').replaceChildren(legend, chart);
  }

  views.space = periodic(async () => {
    const [disk, space] = await Promise.all([getJson('/registry/disk'), getJson('/console/api/space')]);
    drawDiskBar(disk);
    drawSpace(space);
  }, SPACE_EVERY_MS);

  // ---- Health ---------------------------------------------------------------

  // Prometheus text: name -> list of {labels, value}.
  function parseMetrics(text) {
    const families = new Map();
    const line = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)/;
    const label = /([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g;
    for (const raw of text.split('\n')) {
      if (!raw || raw[0] === '#') continue;
      const m = line.exec(raw);
      if (!m) continue;
      const labels = {};
      if (m[3]) {
        for (const l of m[3].matchAll(label)) {
          labels[l[1]] = l[2].replace(/\\n/g, '\n').replace(/\\"/g, '"').replace(/\\\\/g, '\\');
        }
      }
      if (!families.has(m[1])) families.set(m[1], []);
      families.get(m[1]).push({labels, value: Number(m[4])});
    }
    return families;
  }

  function sum(families, name, filter) {
    let total = 0, found = false;
    for (const s of families.get(name) || []) {
      if (filter && !filter(s.labels)) continue;
      total += s.value;
      found = true;
    }
    return found ? total : null;
  }

  const health = {history: [], refreshes: 0};

  // Per route: [requests, 4xx, 5xx] at one scrape.
  function routeCounters(families) {
    const routes = new Map();
    for (const s of families.get('kivo_http_requests_total') || []) {
      const r = s.labels.route || '';
      if (!routes.has(r)) routes.set(r, [0, 0, 0]);
      const c = routes.get(r);
      c[0] += s.value;
      if (s.labels.code === '4xx') c[1] += s.value;
      if (s.labels.code === '5xx') c[2] += s.value;
    }
    return routes;
  }

  // The newest sample at least `age` ms older than the latest (else the oldest).
  function sampleBefore(age) {
    const h = health.history;
    const latest = h[h.length - 1];
    for (let i = h.length - 2; i >= 0; i--) {
      if (latest.t - h[i].t >= age) return h[i];
    }
    return h.length > 1 ? h[0] : null;
  }

  function figure(label, value, detail, id) {
    const box = el('div', id ? {class: 'figure', id} : {class: 'figure'},
        el('div', {class: 'label'}, label),
        el('div', {class: 'value'}, value));
    if (detail) box.append(el('div', {class: 'detail'}, detail));
    return box;
  }

  function drawHealthChart() {
    const h = health.history;
    const width = 1200, height = 140, bottom = 120;
    const chart = svg('svg', {viewBox: '0 0 ' + width + ' ' + height, id: 'health-svg', role: 'img'});
    const points = [];
    for (let i = 1; i < h.length; i++) {
      const dt = (h[i].t - h[i - 1].t) / 1000;
      if (dt <= 0) continue;
      const rate = Math.max(0, (h[i].total - h[i - 1].total) / dt);
      const errors = Math.max(0, (h[i].errors - h[i - 1].errors) / dt);
      points.push({t: h[i].t, rate, errors});
    }
    const max = Math.max(1, ...points.map((p) => p.rate));
    const now = h.length ? h[h.length - 1].t : Date.now();
    const step = width / (HISTORY_MS / HEALTH_EVERY_MS);
    chart.append(svg('line', {class: 'axis', x1: 0, y1: bottom, x2: width, y2: bottom, stroke: '#d9dee7'}));
    for (const p of points) {
      const x = width - (now - p.t) / HISTORY_MS * width - step;
      const barHeight = p.rate / max * (bottom - 10);
      chart.append(svg('rect', {class: 'requests', x: x.toFixed(1), y: (bottom - barHeight).toFixed(1), width: (step * 0.8).toFixed(1), height: barHeight.toFixed(1)}));
      if (p.errors > 0) {
        const errorHeight = Math.max(2, p.errors / max * (bottom - 10));
        chart.append(svg('rect', {class: 'errors', x: x.toFixed(1), y: (bottom - errorHeight).toFixed(1), width: (step * 0.8).toFixed(1), height: errorHeight.toFixed(1)}));
      }
    }
    chart.append(svg('text', {x: 4, y: 12}, 'peak ' + formatRate(max) + ' requests/s'));
    chart.append(svg('text', {x: 4, y: height - 4}, '\u221210 min'));
    chart.append(svg('text', {x: width - 4, y: height - 4, 'text-anchor': 'end'}, 'now'));
    const legend = el('div', {class: 'legend'},
        el('span', {}, el('span', {class: 'swatch own'}), 'requests/s'),
        el('span', {}, el('span', {class: 'swatch errors'}), 'server errors (5xx)/s'));
    $('health-chart').replaceChildren(legend, chart);
  }

  async function refreshHealth() {
    const reply = await fetch('/metrics', {cache: 'no-store'});
    if (!reply.ok) throw new Error('/metrics: ' + reply.status + ' ' + reply.statusText);
    const families = parseMetrics(await reply.text());
    const serverDate = Date.parse(reply.headers.get('Date') || '');
    const serverNow = Number.isFinite(serverDate) ? serverDate : Date.now();
    const routes = routeCounters(families);
    let total = 0, errors = 0;
    for (const c of routes.values()) { total += c[0]; errors += c[2]; }
    const t = Date.now();
    health.history.push({t, routes, total, errors});
    while (health.history.length > 2 && t - health.history[0].t > HISTORY_MS + HEALTH_EVERY_MS) health.history.shift();
    health.refreshes++;

    const build = (families.get('kivo_build_info') || [])[0];
    const version = build ? build.labels.version : '';
    const start = sum(families, 'process_start_time_seconds');
    const uptime = start === null ? '' : formatDuration(serverNow / 1000 - start);
    $('status-line').textContent = (version ? 'version ' + version : '') + (uptime ? ' \u00b7 up ' + uptime : '');

    const minute = sampleBefore(60 * 1000);
    const latest = health.history[health.history.length - 1];
    const rate = minute ? (latest.total - minute.total) / ((latest.t - minute.t) / 1000) : null;
    const connections = families.get('kivo_connections_open') || [];
    const byListener = new Map();
    for (const s of connections) byListener.set(s.labels.listener, (byListener.get(s.labels.listener) || 0) + s.value);
    const inFlight = (route) => sum(families, 'kivo_http_requests_in_flight', (l) => l.route === route) || 0;
    const show = (v) => (v === null ? '\u2014' : String(v));
    $('health-figures').replaceChildren(
        figure('Version', version || '\u2014', build ? 'commit ' + build.labels.commit : '', 'fig-version'),
        figure('Uptime', uptime || '\u2014', start ? 'since ' + formatTime(start * 1000) : '', 'fig-uptime'),
        figure('Requests/s', formatRate(rate), 'over the last minute', 'fig-rate'),
        figure('Requests served', String(total), 'since start', 'fig-requests'),
        figure('Pushes in progress', show(sum(families, 'kivo_pushes_in_progress')), '', 'fig-pushes'),
        figure('Uploads in progress', String(inFlight('upload_file')), 'file service', 'fig-uploads'),
        figure('Downloads in progress', show(sum(families, 'kivo_downloads_in_progress')), '', 'fig-downloads'),
        figure('Open connections', show(sum(families, 'kivo_connections_open')),
            Array.from(byListener, ([k, v]) => k + ' ' + v).join(', '), 'fig-connections'));
    $('health-updated').textContent = 'Updated ' + formatTime(serverNow) + ', every ' +
        HEALTH_EVERY_MS / 1000 + ' s (refresh ' + health.refreshes + ')';
    $('health-updated').dataset.refreshes = String(health.refreshes);

    const fiveMinutes = sampleBefore(5 * 60 * 1000);
    const fragment = document.createDocumentFragment();
    // Busiest routes of the last five minutes first.
    const recent = (name) => {
      const earlier = fiveMinutes && fiveMinutes.routes.get(name);
      return routes.get(name)[0] - (earlier ? earlier[0] : 0);
    };
    const names = Array.from(routes.keys()).sort((a, b) => recent(b) - recent(a) || (a < b ? -1 : a > b ? 1 : 0));
    for (const name of names) {
      const now = routes.get(name);
      const before = (minute && minute.routes.get(name)) || [0, 0, 0];
      const earlier = (fiveMinutes && fiveMinutes.routes.get(name)) || (fiveMinutes ? [0, 0, 0] : null);
      const routeRate = minute ? (now[0] - before[0]) / ((latest.t - minute.t) / 1000) : null;
      const delta = (k) => (earlier ? now[k] - earlier[k] : null);
      const serverErrors = delta(2);
      fragment.append(el('tr', {},
          el('td', {class: 'route'}, name),
          el('td', {class: 'num'}, formatRate(routeRate)),
          el('td', {class: 'num'}, show(delta(0))),
          el('td', {class: 'num'}, show(delta(1))),
          el('td', {class: 'num' + (serverErrors > 0 ? ' bad' : '')}, show(serverErrors)),
          el('td', {class: 'num'}, String(inFlight(name)))));
    }
    $('routes-rows').replaceChildren(fragment);
    drawHealthChart();

    const scrubbed = sum(families, 'kivo_scrub_bytes_verified_total');
    const mismatches = sum(families, 'kivo_scrub_mismatches_total');
    const lastPass = sum(families, 'kivo_scrub_last_complete_pass_timestamp_seconds');
    if (scrubbed === null && mismatches === null && lastPass === null) {
      $('scrub').replaceChildren(el('p', {class: 'muted'}, 'No scrub reports on this server.'));
    } else {
      $('scrub').replaceChildren(el('div', {class: 'figures'},
          figure('Last complete pass', lastPass ? formatTime(lastPass * 1000) : 'none yet',
              lastPass ? formatDuration(serverNow / 1000 - lastPass) + ' ago' : '', 'fig-scrub-pass'),
          figure('Bytes verified', scrubbed === null ? '\u2014' : formatBytes(scrubbed), 'since start', 'fig-scrub-bytes'),
          figure('Mismatches', show(mismatches), mismatches > 0 ? 'see the error log' : '', 'fig-scrub-mismatches')));
    }
  }

  // Health is gathered from the start, so its history covers the minutes
  // before the view is opened; the other views load while they are shown.
  async function healthLoop() {
    try {
      await refreshHealth();
      if (current === views.health) showError('');
    } catch (e) {
      if (current === views.health) showError(e.message);
    }
    setTimeout(healthLoop, HEALTH_EVERY_MS);
  }

  views.health = {enter() {}, leave() {}};

  document.addEventListener('DOMContentLoaded', () => {
    setUpTable();
    window.addEventListener('hashchange', route);
    route();
    healthLoop();
  });
})();
