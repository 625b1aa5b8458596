// Ormelin fusion map: fetches /api/tracks and /api/stations once a second and draws them on a canvas in metres
// (east right, north up): a grid and a scale bar, the optional map image under it, the stations with their live
// bearing rays (fading with age), and each track's history, current position, 95 % ellipse and label; tracks of
// machines on the ground are grey, dashed and square, and only tracks in the air raise the drone alarm banner.
// When the service was given --tiles (/api/map says so) and the sites are latitude/longitude, XYZ tiles (Web
// Mercator) lie under everything, which is then placed by its lat/lon so that it sits on the tiles. After each
// drawing the body's data-tracks-drawn, data-ground-drawn, data-stations-drawn, data-rays-drawn, data-tiles-drawn,
// data-tiles-zoom, data-tiles-requested and data-alarm say what was drawn (the tests read them). Plain ES2020, no
// libraries, nothing from the internet but the tiles the operator named.
'use strict';

(() => {
  const POLL_MS = 1000;
  const RAY_FADE_S = 10;       // a bearing older than this is not drawn
  const MIN_SPAN_M = 100;      // the view never shows less than this across
  const EMPTY_SPAN_M = 1000;   // the view before anything is known
  const PAD = 0.12;            // room around what is fitted, as a share of its span
  const TRACK_COLOURS = ['#5cc8ff', '#ff7ab8', '#9be15d', '#ffb347', '#c39bff', '#4ee0c8', '#ff6b6b', '#f5e663'];
  const ALERT_COLOURS = { 2: '#ff5a5a', 1: '#ffc233', 0: '#8b97a7' };
  const GROUND_COLOUR = '#b4bcc8';
  const ENDED_COLOUR = '#6b7685';
  // Web Mercator tiles: 256 px squares, zoom 0 .. 19 (what the usual tile servers offer).
  const TILE_PX = 256;
  const TILE_MAX_ZOOM = 19;
  const TILE_MAX_IN_VIEW = 64;    // more would be needed across the view: a coarser zoom is taken
  const TILE_MAX_LOADING = 6;     // requests to the tile server in flight at once; the rest wait for a later drawing
  const TILE_CACHE = 256;         // tiles kept, the longest undrawn dropped first
  const TILE_RETRY_MS = 60000;    // a tile that failed is asked for again only after this
  const MERCATOR_MAX_LAT = 85.0511287798; // where the Web Mercator square ends
  const WGS84_A_M = 6378137;
  const WGS84_E2 = 0.00669437999014;

  const $ = (id) => document.getElementById(id);
  const el = {
    state: $('service-state'), broker: $('broker-state'), frame: $('frame-info'), count: $('track-count'), notice: $('notice'),
    canvas: $('map'), trackList: $('track-list'), trackEmpty: $('track-empty'), trackSub: $('track-sub'),
    stationList: $('station-list'), stationEmpty: $('station-empty'), stationSub: $('station-sub'),
    alarm: $('alarm'), attribution: $('map-attribution'),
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
    map: null,        // /api/map: {tiles: {url, attribution} | null}, asked until it answers
    plane: null,      // the Web Mercator plane when tiles are drawn (see makePlane), else null
    tiles: new Map(), // 'z/x/y' -> {img, state: 'loading' | 'ok' | 'failed', usedAt, failedAt} (performance.now())
    tilesLoading: 0,
    tilesRequested: 0,
    tileNoticeShown: false,
    redrawQueued: false,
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

  function notice(text) {
    el.notice.hidden = false;
    el.notice.textContent = text;
  }

  // ---- where things lie: the frame's metres, or Web Mercator under tiles
  // Longitude/latitude (degrees) to the Web Mercator world square: 0 .. 1 east from 180° W, 0 .. 1 south from the
  // square's north edge. Tile (z, x, y) covers [x, x + 1) / 2^z by [y, y + 1) / 2^z of it.
  function mercator(latDeg, lonDeg) {
    const phi = (Math.max(Math.min(latDeg, MERCATOR_MAX_LAT), -MERCATOR_MAX_LAT) * Math.PI) / 180;
    return { x: (lonDeg + 180) / 360, y: 0.5 - Math.log(Math.tan(Math.PI / 4 + phi / 2)) / (2 * Math.PI) };
  }

  const tileSettings = () => {
    const t = st.map && st.map.tiles;
    return t && typeof t.url === 'string' && /^https?:\/\//.test(t.url) ? t : null;
  };
  const frameOf = () => (st.tracks && st.tracks.frame) || (st.stations && st.stations.frame) || 'unknown';
  const originOf = () => (st.tracks && st.tracks.origin) || (st.stations && st.stations.origin) || null;

  // The plane drawn on when tiles lie under the map: Web Mercator, scaled so that one unit is one metre at the
  // frame's origin and centred there. Near the sites it is the frame's east/north to a fraction of a percent, so the
  // scale bar, the ellipses (in metres) and the rays (by bearing: Mercator keeps angles) need nothing else; null
  // without tiles or without a geographic frame.
  function makePlane() {
    const o = originOf();
    if (!tileSettings() || frameOf() !== 'geographic' || !o || !Number.isFinite(o.lat) || !Number.isFinite(o.lon)) {
      return null;
    }
    const phi = (o.lat * Math.PI) / 180;
    const sin2 = Math.sin(phi) * Math.sin(phi);
    return {
      lat0: o.lat, lon0: o.lon, origin: mercator(o.lat, o.lon),
      worldM: 2 * Math.PI * WGS84_A_M * Math.cos(phi), // the world square's side in metres at the origin
      // Radii of curvature at the origin (meridian, prime vertical): metres of the frame to degrees.
      meridianM: (WGS84_A_M * (1 - WGS84_E2)) / Math.pow(1 - WGS84_E2 * sin2, 1.5),
      normalM: WGS84_A_M / Math.sqrt(1 - WGS84_E2 * sin2),
    };
  }

  // A place's position on the drawing plane, metres {u: east, v: north}: the frame's own without tiles; with tiles
  // from its lat/lon, or, for what has only metres (the map image's rectangle), from those near the origin.
  function at(p) {
    const pl = st.plane;
    if (!pl) return { u: p.east, v: p.north };
    let lat = p.lat;
    let lon = p.lon;
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) {
      lat = pl.lat0 + ((p.north / pl.meridianM) * 180) / Math.PI;
      lon = pl.lon0 + ((p.east / (pl.normalM * Math.cos((pl.lat0 * Math.PI) / 180))) * 180) / Math.PI;
    }
    const m = mercator(lat, lon);
    return { u: (m.x - pl.origin.x) * pl.worldM, v: (pl.origin.y - m.y) * pl.worldM };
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
    for (const s of placedStations()) { const p = at(s); add(p.u, p.v); }
    for (const t of tracksOf()) {
      for (const q of t.points) { const p = at(q); add(p.u, p.v); }
      if (t.active && t.ellipse95) { const p = at(t); add(p.u, p.v, Math.min(t.ellipse95.major_m || 0, 2000)); }
    }
    if (!Number.isFinite(box.w)) {
      const m = st.tracks && st.tracks.map_image;
      if (m) {
        const sw = at({ east: m.west, north: m.south });
        const ne = at({ east: m.east, north: m.north });
        return { w: sw.u, s: sw.v, e: ne.u, n: ne.v };
      }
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
  const isGround = (t) => t.kind === 'ground';
  // The server's word on the alarm; from an older server without it, any active track that is not on the ground.
  function alarmOn() {
    if (!st.tracks) return false;
    if (typeof st.tracks.alarm === 'boolean') return st.tracks.alarm;
    return tracksOf().some((t) => t.active && !isGround(t));
  }

  // ---- tiles
  function tileUrl(t, z, x, y) {
    return t.url.replaceAll('{z}', String(z)).replaceAll('{x}', String(x)).replaceAll('{y}', String(y))
      .replaceAll('{s}', 'abc'[(x + y) % 3]);
  }

  function redrawSoon() {
    if (st.redrawQueued) return;
    st.redrawQueued = true;
    setTimeout(() => { st.redrawQueued = false; draw(); }, 100);
  }

  // Starts loading a tile; null when enough are in flight already (it is asked for on a later drawing).
  function requestTile(t, z, x, y, key) {
    if (st.tilesLoading >= TILE_MAX_LOADING) return null;
    const tile = { img: new Image(), state: 'loading', usedAt: 0, failedAt: 0 };
    st.tiles.set(key, tile);
    st.tilesLoading += 1;
    st.tilesRequested += 1;
    const settle = (ok) => {
      st.tilesLoading -= 1;
      tile.state = ok ? 'ok' : 'failed';
      if (!ok) {
        tile.img = null;
        tile.failedAt = performance.now();
      }
      redrawSoon(); // to draw it, or to ask for the tiles that waited
    };
    tile.img.onload = () => settle(true);
    tile.img.onerror = () => settle(false);
    tile.img.decoding = 'async';
    tile.img.src = tileUrl(t, z, x, y);
    return tile;
  }

  // Keeps the cache bounded: the tiles drawn longest ago go first; those still loading stay.
  function pruneTiles() {
    if (st.tiles.size <= TILE_CACHE) return;
    const idle = [...st.tiles].filter(([, tile]) => tile.state !== 'loading').sort((a, b) => a[1].usedAt - b[1].usedAt);
    for (const [key] of idle.slice(0, st.tiles.size - TILE_CACHE)) st.tiles.delete(key);
  }

  // Draws the tiles under the view, nearest the centre first, at the zoom whose pixels come closest to the canvas'
  // own; a tile not loaded (yet, or at all) leaves the background. Returns {drawn, zoom}.
  function drawTiles(ctx, v) {
    const t = tileSettings();
    const pl = st.plane;
    if (!t || !pl) return { drawn: 0, zoom: null };
    const worldPx = v.scale * pl.worldM; // the world square's side on the canvas, px
    const toWorldX = (x) => pl.origin.x + v.e(x) / pl.worldM;
    const toWorldY = (y) => pl.origin.y - v.n(y) / pl.worldM;
    let z = Math.max(0, Math.min(TILE_MAX_ZOOM, Math.round(Math.log2(worldPx / TILE_PX))));
    let r;
    for (;;) {
      const n = 2 ** z;
      r = {
        n,
        x0: Math.floor(toWorldX(0) * n), x1: Math.floor(toWorldX(v.width) * n),
        y0: Math.max(0, Math.floor(toWorldY(0) * n)), y1: Math.min(n - 1, Math.floor(toWorldY(v.height) * n)),
      };
      if ((r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1) <= TILE_MAX_IN_VIEW || z === 0) break;
      z -= 1;
    }
    const wanted = [];
    for (let ty = r.y0; ty <= r.y1; ty++) {
      for (let tx = r.x0; tx <= r.x1; tx++) wanted.push([tx, ty]);
    }
    const cx = (r.x0 + r.x1) / 2;
    const cy = (r.y0 + r.y1) / 2;
    wanted.sort((a, b) => Math.hypot(a[0] - cx, a[1] - cy) - Math.hypot(b[0] - cx, b[1] - cy));
    const now = performance.now();
    let drawn = 0;
    for (const [tx, ty] of wanted) {
      const wrapped = ((tx % r.n) + r.n) % r.n; // east of 180° the world starts again
      const key = z + '/' + wrapped + '/' + ty;
      let tile = st.tiles.get(key);
      if (!tile || (tile.state === 'failed' && now - tile.failedAt > TILE_RETRY_MS)) {
        tile = requestTile(t, z, wrapped, ty, key);
        if (!tile) continue;
      }
      tile.usedAt = now;
      if (tile.state !== 'ok') continue;
      // Whole pixels on the left/top and the next tile's edge on the right/bottom: no hairline seams between tiles.
      const x0 = Math.floor(v.x((tx / r.n - pl.origin.x) * pl.worldM));
      const y0 = Math.floor(v.y((pl.origin.y - ty / r.n) * pl.worldM));
      const x1 = Math.floor(v.x(((tx + 1) / r.n - pl.origin.x) * pl.worldM));
      const y1 = Math.floor(v.y((pl.origin.y - (ty + 1) / r.n) * pl.worldM));
      ctx.drawImage(tile.img, x0, y0, x1 - x0, y1 - y0);
      drawn += 1;
    }
    pruneTiles();
    if (drawn > 0) {
      // A veil over bright map tiles keeps the tracks' colours and the labels readable on the dark theme.
      ctx.fillStyle = 'rgba(10,14,20,0.35)';
      ctx.fillRect(0, 0, v.width, v.height);
    }
    return { drawn, zoom: z };
  }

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
    if (st.plane) {
      // Over map tiles the white bar needs a dark ground.
      ctx.fillStyle = 'rgba(13,17,23,0.7)';
      ctx.fillRect(x0 - 8, y0 - 24, px + 16, 32);
      ctx.fillRect(v.width - 38, 8, 28, 46);
    }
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
    const sw = at({ east: m.west, north: m.south });
    const ne = at({ east: m.east, north: m.north });
    ctx.globalAlpha = 0.75;
    ctx.drawImage(st.image, v.x(sw.u), v.y(ne.v), (ne.u - sw.u) * v.scale, (ne.v - sw.v) * v.scale);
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
      const p = at(s);
      const x0 = v.x(p.u);
      const y0 = v.y(p.v);
      if (b.spread !== null && b.spread > 0) {
        const w = (Math.min(b.spread * 2, 30) * Math.PI) / 180;
        ctx.globalAlpha = 0.12 * fade;
        ctx.fillStyle = colour;
        ctx.beginPath();
        ctx.moveTo(x0, y0);
        ctx.lineTo(v.x(p.u + reach * Math.sin(rad - w)), v.y(p.v + reach * Math.cos(rad - w)));
        ctx.lineTo(v.x(p.u + reach * Math.sin(rad + w)), v.y(p.v + reach * Math.cos(rad + w)));
        ctx.closePath();
        ctx.fill();
      }
      ctx.globalAlpha = 0.85 * fade;
      ctx.strokeStyle = colour;
      ctx.lineWidth = 1.5;
      ctx.setLineDash([6, 4]);
      ctx.beginPath();
      ctx.moveTo(x0, y0);
      ctx.lineTo(v.x(p.u + reach * Math.sin(rad)), v.y(p.v + reach * Math.cos(rad)));
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.globalAlpha = 1;
      drawn += 1;
    }
    return drawn;
  }

  // A track's colour: its own while active in the air, grey on the ground, dim once ended.
  const colourOf = (t) => (!t.active ? ENDED_COLOUR : (isGround(t) ? GROUND_COLOUR : trackColour(t.id)));

  // Returns {drawn, ground}: tracks drawn, and how many of them as machines on the ground.
  function drawTracks(ctx, v) {
    let drawn = 0;
    let ground = 0;
    // Ended tracks under the active ones, ground tracks under those in the air.
    const rank = (t) => 2 * Number(t.active) + Number(!isGround(t));
    const list = tracksOf().slice().sort((a, b) => rank(a) - rank(b));
    for (const t of list) {
      if (!t.points.length) continue;
      const onGround = isGround(t);
      const colour = colourOf(t);
      const width = t.active ? (onGround ? 2 : 2.5) : 1.5;
      ctx.beginPath();
      t.points.forEach((q, i) => {
        const p = at(q);
        if (i) ctx.lineTo(v.x(p.u), v.y(p.v)); else ctx.moveTo(v.x(p.u), v.y(p.v));
      });
      if (st.plane) {
        // A dark casing under the line: grey and coloured tracks stay visible on a light map.
        ctx.strokeStyle = 'rgba(13,17,23,0.55)';
        ctx.lineWidth = width + 2.5;
        ctx.stroke();
      }
      ctx.strokeStyle = colour;
      ctx.lineWidth = width;
      ctx.setLineDash(onGround ? [2, 4] : (t.active ? [] : [5, 4]));
      ctx.stroke();
      ctx.setLineDash([]);
      const here = at(t);
      const x = v.x(here.u);
      const y = v.y(here.v);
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
      // A drone is a dot, a machine on the ground a square.
      ctx.fillStyle = colour;
      ctx.beginPath();
      const r = t.active ? 5 : 3.5;
      if (onGround) ctx.rect(x - r, y - r, 2 * r, 2 * r); else ctx.arc(x, y, r, 0, 2 * Math.PI);
      ctx.fill();
      ctx.strokeStyle = '#0d1117';
      ctx.lineWidth = 1.5;
      ctx.stroke();
      const parts = ['#' + t.id];
      if (onGround) parts.push('ground');
      else if (t.up !== null) parts.push('h ' + Math.round(t.up) + ' m');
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
      ground += Number(onGround);
    }
    return { drawn, ground };
  }

  function drawStations(ctx, v) {
    let drawn = 0;
    ctx.font = '12px system-ui, sans-serif';
    for (const s of placedStations()) {
      const p = at(s);
      const x = v.x(p.u);
      const y = v.y(p.v);
      ctx.fillStyle = s.problem ? '#8b97a7' : '#e3e8ef';
      ctx.strokeStyle = '#0d1117';
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(x, y - 8); ctx.lineTo(x - 7, y + 6); ctx.lineTo(x + 7, y + 6); ctx.closePath();
      ctx.fill();
      ctx.stroke();
      if (st.plane) {
        ctx.strokeStyle = 'rgba(13,17,23,0.85)'; // a dark rim keeps the name readable on a light map
        ctx.lineWidth = 3;
        ctx.strokeText(s.id + (s.problem ? ' !' : ''), x + 10, y + 14);
      }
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
    st.plane = makePlane();
    const v = makeView(width, height);
    const tiles = drawTiles(ctx, v);
    drawImage(ctx, v);
    if (!st.plane) drawGrid(ctx, v); // on tiles the map itself shows where things are; the scale bar stays
    const rays = drawRays(ctx, v);
    const tracks = drawTracks(ctx, v);
    const stations = drawStations(ctx, v);
    drawScaleAndNorth(ctx, v);
    const data = document.body.dataset;
    data.tracksDrawn = String(tracks.drawn);
    data.groundDrawn = String(tracks.ground);
    data.stationsDrawn = String(stations);
    data.raysDrawn = String(rays);
    data.tilesDrawn = String(tiles.drawn);
    data.tilesZoom = tiles.zoom === null ? '' : String(tiles.zoom);
    data.tilesRequested = String(st.tilesRequested);
  }

  // ---- the side panel
  function renderLists() {
    const tracks = tracksOf();
    const active = tracks.filter((t) => t.active).length;
    const groundActive = tracks.filter((t) => t.active && isGround(t)).length;
    el.count.textContent = 'tracks: ' + active + (groundActive ? ' (' + groundActive + ' ground)' : '') +
      (tracks.length > active ? ' (+' + (tracks.length - active) + ' ended)' : '');
    el.trackSub.textContent = active + ' active';
    el.trackList.replaceChildren(...tracks.map((t) => {
      const li = node('li');
      li.dataset.state = t.state;
      li.dataset.kind = isGround(t) ? 'ground' : 'air';
      const sw = node('span', 'swatch' + (isGround(t) ? ' ground' : ''));
      sw.style.background = colourOf(t);
      const name = node('span', 'name', '#' + t.id + (isGround(t) ? ' ground' : '') + (t.active ? '' : ' (ended)'));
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

    renderAlarm();
    renderTiles();

    const f = st.tracks;
    if (f && f.frame === 'geographic' && f.origin) {
      el.frame.textContent = 'origin ' + f.origin.lat.toFixed(5) + ', ' + f.origin.lon.toFixed(5);
    } else if (f && f.frame === 'local') {
      el.frame.textContent = 'frame: east/north/up';
    } else {
      el.frame.textContent = 'frame: no site yet';
    }
  }

  // The drone alarm: tracks in the air only (a machine on the ground is listed, never alarmed on).
  function renderAlarm() {
    const on = alarmOn();
    document.body.dataset.alarm = on ? '1' : '0';
    el.alarm.hidden = !on;
    if (on) {
      const ids = tracksOf().filter((t) => t.active && !isGround(t)).map((t) => '#' + t.id);
      el.alarm.textContent = 'Drone alarm: ' + (ids.length ? ids.join(', ') + ' in the air' : 'a drone in the air');
    }
  }

  // The tiles' credit (as text: it comes from the command line) while tiles can be drawn; the reason, once, when
  // they cannot.
  function renderTiles() {
    const t = tileSettings();
    const usable = t && frameOf() === 'geographic' && originOf();
    el.attribution.hidden = !usable;
    if (usable) {
      let host = '';
      try { host = new URL(t.url.replaceAll('{s}', 'a')).host; } catch (e) { host = ''; }
      el.attribution.textContent = t.attribution || (host ? 'Tiles: ' + host : '');
      el.attribution.hidden = !el.attribution.textContent;
    }
    if (t && frameOf() === 'local' && !st.tileNoticeShown) {
      st.tileNoticeShown = true;
      notice('Map tiles are not drawn: the stations\' sites are given in east/north metres, not latitude/longitude, ' +
        'so the tiles cannot be placed.');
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
    img.onerror = () => notice('The map image could not be loaded.');
    img.src = withToken('/map-image');
  }

  async function poll() {
    try {
      // /api/map once: a service before tiles has none (404), which is the same as no tiles.
      const noMap = (err) => {
        if (err instanceof HttpError && err.status === 404) return { tiles: null };
        throw err;
      };
      const [tracks, stations, map] = await Promise.all([apiGet('/api/tracks'), apiGet('/api/stations'),
        st.map ? null : apiGet('/api/map').catch(noMap)]);
      st.tracks = tracks;
      st.stations = stations;
      if (map) st.map = map;
      st.fetchedAt = performance.now();
      setState('ok', 'live');
      loadImage();
      renderLists();
      draw();
    } catch (err) {
      if (err instanceof HttpError && err.status === 401) {
        setState('unauthorised', 'token needed');
        notice('This service asks for a token: open the page as /?token=TOKEN.');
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
