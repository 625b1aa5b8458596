// Ormelin fusion map: fetches /api/tracks and /api/stations once a second and draws them on a canvas in metres
// (east right, north up): a grid and a scale bar, the optional map image under it, the stations with their live
// bearing rays (fading with age), and each track's history, current position, 95 % ellipse and label. After each
// drawing the body's data-tracks-drawn, data-stations-drawn and data-rays-drawn say what was drawn (the tests
// read them). Plain ES2020, no libraries, nothing from the internet.
'use strict';

(() => {
  const POLL_MS = 1000;
  const RAY_FADE_S = 10;       // a bearing older than this is not drawn
  const MIN_SPAN_M = 100;      // the view never shows less than this across
  const EMPTY_SPAN_M = 1000;   // the view before anything is known
  const PAD = 0.12;            // room around what is fitted, as a share of its span
  const TRACK_COLOURS = ['#5cc8ff', '#ff7ab8', '#9be15d', '#ffb347', '#c39bff', '#4ee0c8', '#ff6b6b', '#f5e663'];
  const ALERT_COLOURS = { 2: '#ff5a5a', 1: '#ffc233', 0: '#8b97a7' };

  const $ = (id) => document.getElementById(id);
  const el = {
    state: $('service-state'), broker: $('broker-state'), frame: $('frame-info'), count: $('track-count'), notice: $('notice'),
    canvas: $('map'), trackList: $('track-list'), trackEmpty: $('track-empty'), trackSub: $('track-sub'),
    stationList: $('station-list'), stationEmpty: $('station-empty'), stationSub: $('station-sub'),
  };

  const token = new URLSearchParams(location.search).get('token') || '';
  const withToken = (path) => (token ? path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token) : path);

  class HttpError extends Error {
    constructor(status) { super('HTTP ' + status); this.status = status; }
  }
  async function apiGet(path) {
    const opts = { cache: 'no-store' };
    if (token) opts.headers = { Authorization: 'Bearer ' + token };
    const r = await fetch(path, opts);
    if (!r.ok) throw new HttpError(r.status);
    return r.json();
  }

  const st = {
    tracks: null,     // /api/tracks
    stations: null,   // /api/stations
    fetchedAt: 0,     // performance.now() of the stations' fetch: their ages grow from there
    image: null,      // the map image once loaded
    imageTried: false,
  };

  // ---- numbers and text
  const fmt = (v, digits) => (v === null || v === undefined || !Number.isFinite(v) ? '–' : v.toFixed(digits));
  function niceStep(raw) {
    const p = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5, 10]) {
      if (m * p >= raw) return m * p;
    }
    return 10 * p;
  }
  const metres = (m) => (Math.abs(m) >= 1000 ? (m / 1000).toFixed(m % 1000 === 0 ? 0 : 1) + ' km' : Math.round(m) + ' m');
  const trackColour = (id) => TRACK_COLOURS[(Number(id) - 1) % TRACK_COLOURS.length];
  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  // ---- the view: what is fitted, and metres <-> canvas pixels
  function fitBox() {
    const box = { w: Infinity, s: Infinity, e: -Infinity, n: -Infinity };
    const add = (e, n, r) => {
      if (!Number.isFinite(e) || !Number.isFinite(n)) return;
      r = r || 0;
      box.w = Math.min(box.w, e - r); box.e = Math.max(box.e, e + r);
      box.s = Math.min(box.s, n - r); box.n = Math.max(box.n, n + r);
    };
    for (const s of placedStations()) add(s.east, s.north);
    for (const t of tracksOf()) {
      for (const p of t.points) add(p.east, p.north);
      if (t.active && t.ellipse95) add(t.east, t.north, Math.min(t.ellipse95.major_m || 0, 2000));
    }
    if (!Number.isFinite(box.w)) {
      const m = st.tracks && st.tracks.map_image;
      if (m) return { w: m.west, s: m.south, e: m.east, n: m.north };
      return { w: -EMPTY_SPAN_M / 2, s: -EMPTY_SPAN_M / 2, e: EMPTY_SPAN_M / 2, n: EMPTY_SPAN_M / 2 };
    }
    return box;
  }

  function makeView(width, height) {
    const box = fitBox();
    const spanE = Math.max(box.e - box.w, MIN_SPAN_M) * (1 + 2 * PAD);
    const spanN = Math.max(box.n - box.s, MIN_SPAN_M) * (1 + 2 * PAD);
    const scale = Math.min(width / spanE, height / spanN); // px per metre, the same both ways
    const ce = (box.w + box.e) / 2;
    const cn = (box.s + box.n) / 2;
    return {
      width, height, scale,
      x: (e) => width / 2 + (e - ce) * scale,
      y: (n) => height / 2 - (n - cn) * scale,
      e: (x) => ce + (x - width / 2) / scale,
      n: (y) => cn - (y - height / 2) / scale,
    };
  }

  const placedStations = () => (st.stations ? st.stations.stations.filter((s) => s.placed) : []);
  const tracksOf = () => (st.tracks ? st.tracks.tracks : []);

  // ---- drawing
  function drawGrid(ctx, v) {
    const step = niceStep(80 / v.scale); // a line every 80 px or a little more
    const e0 = Math.ceil(v.e(0) / step) * step;
    const n0 = Math.ceil(v.n(v.height) / step) * step;
    ctx.lineWidth = 1;
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = '#5b6675';
    for (let e = e0; v.x(e) <= v.width; e += step) {
      const x = Math.round(v.x(e)) + 0.5;
      ctx.strokeStyle = Math.abs(e) < step / 2 ? '#36475c' : '#1c2430';
      ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, v.height); ctx.stroke();
      ctx.fillText(metres(e), x + 3, v.height - 6);
    }
    for (let n = n0; v.y(n) >= 0; n += step) {
      const y = Math.round(v.y(n)) + 0.5;
      ctx.strokeStyle = Math.abs(n) < step / 2 ? '#36475c' : '#1c2430';
      ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(v.width, y); ctx.stroke();
      ctx.fillText(metres(n), 4, y - 3);
    }
  }

  function drawScaleAndNorth(ctx, v) {
    const len = niceStep(v.width / 6 / v.scale);
    const px = len * v.scale;
    const x0 = 16;
    const y0 = v.height - 26;
    ctx.strokeStyle = '#e3e8ef';
    ctx.fillStyle = '#e3e8ef';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(x0, y0 - 5); ctx.lineTo(x0, y0); ctx.lineTo(x0 + px, y0); ctx.lineTo(x0 + px, y0 - 5);
    ctx.stroke();
    ctx.font = '12px system-ui, sans-serif';
    ctx.fillText(metres(len), x0 + px / 2 - 14, y0 - 8);
    // North is up: an arrow in the top right corner says so.
    const nx = v.width - 24;
    ctx.beginPath();
    ctx.moveTo(nx, 14); ctx.lineTo(nx - 7, 34); ctx.lineTo(nx, 29); ctx.lineTo(nx + 7, 34); ctx.closePath();
    ctx.fill();
    ctx.fillText('N', nx - 4, 48);
  }

  function drawImage(ctx, v) {
    const m = st.tracks && st.tracks.map_image;
    if (!m || !st.image) return;
    ctx.globalAlpha = 0.75;
    ctx.drawImage(st.image, v.x(m.west), v.y(m.north), (m.east - m.west) * v.scale, (m.north - m.south) * v.scale);
    ctx.globalAlpha = 1;
  }

  // Rays from each station along its latest bearing, out to the edge of the view, with the ±spread wedge faint
  // around them; both fade out over RAY_FADE_S.
  function drawRays(ctx, v) {
    const extra = (performance.now() - st.fetchedAt) / 1000;
    const reach = Math.hypot(v.width, v.height) / v.scale;
    let drawn = 0;
    for (const s of placedStations()) {
      const b = s.last_bearing;
      if (!b || b.bearing === null || s.age_s === null) continue;
      const age = s.age_s + extra;
      if (age > RAY_FADE_S || age < -RAY_FADE_S) continue;
      const fade = 1 - Math.max(age, 0) / RAY_FADE_S;
      const colour = ALERT_COLOURS[b.alert] || ALERT_COLOURS[0];
      const rad = (b.bearing * Math.PI) / 180;
      const x0 = v.x(s.east);
      const y0 = v.y(s.north);
      if (b.spread !== null && b.spread > 0) {
        const w = (Math.min(b.spread * 2, 30) * Math.PI) / 180;
        ctx.globalAlpha = 0.12 * fade;
        ctx.fillStyle = colour;
        ctx.beginPath();
        ctx.moveTo(x0, y0);
        ctx.lineTo(v.x(s.east + reach * Math.sin(rad - w)), v.y(s.north + reach * Math.cos(rad - w)));
        ctx.lineTo(v.x(s.east + reach * Math.sin(rad + w)), v.y(s.north + reach * Math.cos(rad + w)));
        ctx.closePath();
        ctx.fill();
      }
      ctx.globalAlpha = 0.85 * fade;
      ctx.strokeStyle = colour;
      ctx.lineWidth = 1.5;
      ctx.setLineDash([6, 4]);
      ctx.beginPath();
      ctx.moveTo(x0, y0);
      ctx.lineTo(v.x(s.east + reach * Math.sin(rad)), v.y(s.north + reach * Math.cos(rad)));
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.globalAlpha = 1;
      drawn += 1;
    }
    return drawn;
  }

  function drawTracks(ctx, v) {
    let drawn = 0;
    // Ended tracks under the active ones.
    const list = tracksOf().slice().sort((a, b) => Number(a.active) - Number(b.active));
    for (const t of list) {
      if (!t.points.length) continue;
      const colour = t.active ? trackColour(t.id) : '#6b7685';
      ctx.strokeStyle = colour;
      ctx.lineWidth = t.active ? 2.5 : 1.5;
      ctx.setLineDash(t.active ? [] : [5, 4]);
      ctx.beginPath();
      t.points.forEach((p, i) => (i ? ctx.lineTo(v.x(p.east), v.y(p.north)) : ctx.moveTo(v.x(p.east), v.y(p.north))));
      ctx.stroke();
      ctx.setLineDash([]);
      const x = v.x(t.east);
      const y = v.y(t.north);
      const el95 = t.ellipse95;
      if (t.active && el95 && el95.major_m !== null && el95.minor_m !== null) {
        // The major axis' bearing (from north, clockwise) turned into the canvas' angle (from +x, clockwise).
        const rot = ((el95.azimuth_deg - 90) * Math.PI) / 180;
        ctx.fillStyle = colour;
        ctx.globalAlpha = 0.15;
        ctx.beginPath();
        ctx.ellipse(x, y, Math.max(el95.major_m * v.scale, 2), Math.max(el95.minor_m * v.scale, 2), rot, 0, 2 * Math.PI);
        ctx.fill();
        ctx.globalAlpha = 0.7;
        ctx.lineWidth = 1;
        ctx.strokeStyle = colour;
        ctx.stroke();
        ctx.globalAlpha = 1;
      }
      ctx.fillStyle = colour;
      ctx.beginPath();
      ctx.arc(x, y, t.active ? 5 : 3.5, 0, 2 * Math.PI);
      ctx.fill();
      ctx.strokeStyle = '#0d1117';
      ctx.lineWidth = 1.5;
      ctx.stroke();
      const parts = ['#' + t.id];
      if (t.up !== null) parts.push('h ' + Math.round(t.up) + ' m');
      if (t.active && t.speed_mps !== null) parts.push(fmt(t.speed_mps, 1) + ' m/s');
      if (!t.active) parts.push('ended');
      ctx.font = '600 12px system-ui, sans-serif';
      const text = parts.join(' · ');
      const tw = ctx.measureText(text).width;
      const lx = Math.min(x + 9, v.width - tw - 4);
      const ly = Math.max(y - 9, 14);
      ctx.fillStyle = 'rgba(13,17,23,0.75)';
      ctx.fillRect(lx - 3, ly - 12, tw + 6, 16);
      ctx.fillStyle = colour;
      ctx.fillText(text, lx, ly);
      drawn += 1;
    }
    return drawn;
  }

  function drawStations(ctx, v) {
    let drawn = 0;
    ctx.font = '12px system-ui, sans-serif';
    for (const s of placedStations()) {
      const x = v.x(s.east);
      const y = v.y(s.north);
      ctx.fillStyle = s.problem ? '#8b97a7' : '#e3e8ef';
      ctx.strokeStyle = '#0d1117';
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(x, y - 8); ctx.lineTo(x - 7, y + 6); ctx.lineTo(x + 7, y + 6); ctx.closePath();
      ctx.fill();
      ctx.stroke();
      ctx.fillText(s.id + (s.problem ? ' !' : ''), x + 10, y + 14);
      drawn += 1;
    }
    return drawn;
  }

  function draw() {
    const c = el.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(c.clientWidth, 100);
    const height = Math.max(c.clientHeight, 100);
    if (c.width !== Math.round(width * ratio) || c.height !== Math.round(height * ratio)) {
      c.width = Math.round(width * ratio);
      c.height = Math.round(height * ratio);
    }
    const ctx = c.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.fillStyle = '#0a0e14';
    ctx.fillRect(0, 0, width, height);
    const v = makeView(width, height);
    drawImage(ctx, v);
    drawGrid(ctx, v);
    const rays = drawRays(ctx, v);
    const tracks = drawTracks(ctx, v);
    const stations = drawStations(ctx, v);
    drawScaleAndNorth(ctx, v);
    document.body.dataset.tracksDrawn = String(tracks);
    document.body.dataset.stationsDrawn = String(stations);
    document.body.dataset.raysDrawn = String(rays);
  }

  // ---- the side panel
  function renderLists() {
    const tracks = tracksOf();
    const active = tracks.filter((t) => t.active).length;
    el.count.textContent = 'tracks: ' + active + (tracks.length > active ? ' (+' + (tracks.length - active) + ' ended)' : '');
    el.trackSub.textContent = active + ' active';
    el.trackList.replaceChildren(...tracks.map((t) => {
      const li = node('li');
      li.dataset.state = t.state;
      const sw = node('span', 'swatch');
      sw.style.background = t.active ? trackColour(t.id) : '#6b7685';
      const name = node('span', 'name', '#' + t.id + (t.active ? '' : ' (ended)'));
      const d1 = node('div', 'detail',
        'height ' + (t.up === null ? '–' : fmt(t.up, 0) + ' m') + ' · ' + fmt(t.speed_mps, 1) + ' m/s' +
        (t.course_deg === null ? '' : ' → ' + fmt(t.course_deg, 0) + '°') +
        ' · ±' + fmt(t.ellipse95 && t.ellipse95.major_m, 0) + ' m');
      const d2 = node('div', 'detail', 'stations ' + t.stations.join(', ') + ' · ' + t.points.length + ' points · since ' +
        new Date(t.first).toLocaleTimeString());
      li.append(sw, name, d1, d2);
      return li;
    }));
    el.trackEmpty.hidden = tracks.length > 0;

    const stations = st.stations ? st.stations.stations : [];
    el.stationSub.textContent = placedStations().length + ' placed';
    el.stationList.replaceChildren(...stations.map((s) => {
      const li = node('li');
      const name = node('span', 'name', s.id);
      const b = s.last_bearing;
      const alertCls = b ? 'alert-' + b.alert : '';
      const bearingText = !b ? 'no bearing yet' :
        (b.bearing === null ? 'bearing unknown' : 'bearing ' + fmt(b.bearing, 1) + '°') + ' · ' + fmt(s.age_s, 1) + ' s ago';
      li.append(name, node('div', 'detail ' + alertCls, bearingText));
      if (s.problem) li.append(node('div', 'problem', s.problem));
      return li;
    }));
    el.stationEmpty.hidden = stations.length > 0;

    const mqtt = st.stations && st.stations.mqtt;
    el.broker.dataset.state = mqtt === 'connected' ? 'ok' : (mqtt === 'away' ? 'unreachable' : 'unknown');
    el.broker.textContent = 'broker: ' + (mqtt === 'connected' ? 'connected' : (mqtt === 'away' ? 'away' : '–'));

    const f = st.tracks;
    if (f && f.frame === 'geographic' && f.origin) {
      el.frame.textContent = 'origin ' + f.origin.lat.toFixed(5) + ', ' + f.origin.lon.toFixed(5);
    } else if (f && f.frame === 'local') {
      el.frame.textContent = 'frame: east/north/up';
    } else {
      el.frame.textContent = 'frame: no site yet';
    }
  }

  function setState(state, text) {
    el.state.dataset.state = state;
    el.state.textContent = 'service: ' + text;
  }

  function loadImage() {
    if (st.imageTried || !st.tracks || !st.tracks.map_image) return;
    st.imageTried = true;
    const img = new Image();
    img.onload = () => { st.image = img; draw(); };
    img.onerror = () => { el.notice.hidden = false; el.notice.textContent = 'The map image could not be loaded.'; };
    img.src = withToken('/map-image');
  }

  async function poll() {
    try {
      const [tracks, stations] = await Promise.all([apiGet('/api/tracks'), apiGet('/api/stations')]);
      st.tracks = tracks;
      st.stations = stations;
      st.fetchedAt = performance.now();
      setState('ok', 'live');
      loadImage();
      renderLists();
      draw();
    } catch (err) {
      if (err instanceof HttpError && err.status === 401) {
        setState('unauthorised', 'token needed');
        el.notice.hidden = false;
        el.notice.textContent = 'This service asks for a token: open the page as /?token=TOKEN.';
      } else {
        setState('unreachable', 'unreachable');
      }
    } finally {
      setTimeout(poll, POLL_MS);
    }
  }

  window.addEventListener('resize', draw);
  draw();
  poll();
})();
