// The monitor page: one server-sent event stream; the first event is the
// whole state, every later one an update. Nothing is fetched from elsewhere.
"use strict";
(function () {
  const token = new URLSearchParams(location.search).get("token");
  const q = token ? "?token=" + encodeURIComponent(token) : "";
  const $ = (id) => document.getElementById(id);
  const S = { waterfall: [], trace: null, series: [], records: [], symbols: [], counters: {}, last: {}, freq: null,
              status: "connecting", streams: [], seq: 0 };
  const MAX_ROWS = 200, MAX_POINTS = 5000, MAX_RECORDS = 500, SHOWN_RECORDS = 60;
  const STATE_COLOUR = { searching: "rgba(120,130,145,0.35)", refining: "rgba(200,170,40,0.35)",
                         tracking: "rgba(50,150,80,0.30)" };
  let dirty = true;

  function fmt(v, digits) {
    if (v === null || v === undefined || Number.isNaN(v)) return "-";
    return typeof v === "number" ? v.toFixed(digits) : String(v);
  }

  function apply(m) {
    if (m.full) {
      S.waterfall = m.waterfall || []; S.series = m.series || []; S.records = m.records || [];
      S.symbols = m.symbols || []; S.counters = m.counters || {}; S.last = m.last || {};
      S.freq = m.freq; S.streams = m.streams || []; S.trace = m.trace;
      if (m.title) { $("title").textContent = m.title; document.title = m.title + " monitor"; }
    } else {
      if (m.psd) { S.waterfall.push(m.psd); if (S.waterfall.length > MAX_ROWS) S.waterfall.shift(); }
      if (m.trace) S.trace = m.trace;
      if (m.freq) S.freq = m.freq;
      if (m.point) { S.series.push(m.point); if (S.series.length > MAX_POINTS) S.series.shift(); }
      if (m.records) { for (const r of m.records) S.records.push(r);
                       if (S.records.length > MAX_RECORDS) S.records.splice(0, S.records.length - MAX_RECORDS); }
      if (m.symbols) S.symbols = m.symbols;
      if (m.counters) S.counters = m.counters;
      if (m.last) S.last = m.last;
      if (m.streams) S.streams = m.streams;
    }
    if (m.status) S.status = m.status;
    S.seq = m.seq;
    dirty = true;
  }

  function badge(el, text, cls) { el.textContent = text; el.className = "badge " + (cls || ""); }

  function drawText() {
    const c = S.counters, l = S.last;
    badge($("status"), S.status, S.status);
    badge($("state"), l.state || "-", "");
    if (l.carrier_lock !== undefined) badge($("carrier-lock"), "carrier " + (l.carrier_lock ? "locked" : "unlocked"),
                                            l.carrier_lock ? "on" : "off");
    if (l.code_lock !== undefined) badge($("code-lock"), "code " + (l.code_lock ? "locked" : "unlocked"),
                                         l.code_lock ? "on" : "off");
    $("samples").textContent = c.samples || 0;
    $("seconds").textContent = fmt(c.seconds, 3);
    $("rtf").textContent = fmt(c.rtf, 1);
    $("n-bursts").textContent = c.bursts || 0;
    $("frames-good").textContent = c.frames_good || 0;
    $("frames-bad").textContent = c.frames_bad || 0;
    $("cn0").textContent = fmt(l.cn0_dbhz, 2);
    $("cn0-mean").textContent = fmt(c.cn0_mean_dbhz, 2);
    $("doppler").textContent = fmt(l.doppler_hz, 1);
    $("drops").textContent = c.drops || 0;
    $("losses").textContent = c.losses || 0;
    const body = $("records").tBodies[0];
    const rows = S.records.slice(-SHOWN_RECORDS).reverse().map((r) => {
      const check = r.frame_ok === undefined ? (r.reason || "") : (r.frame_ok ? "ok" : "fail");
      const cls = r.frame_ok === undefined ? "" : (r.frame_ok ? "ok" : "bad");
      return "<tr><td>" + esc(r.kind || "burst") + "</td><td>" + esc(r.index ?? "") + "</td><td>" +
        fmt(r.time_s, 4) + "</td><td>" + fmt(r.doppler_hz, 1) + "</td><td>" + fmt(r.cn0_dbhz, 2) + "</td><td>" +
        fmt(r.snr_db, 2) + "</td><td class='" + cls + "'>" + esc(check) + "</td></tr>";
    });
    body.innerHTML = rows.join("");
    const pool = $("pool");
    pool.hidden = !S.streams.length;
    $("streams").tBodies[0].innerHTML = S.streams.map((s) =>
      "<tr><td>" + esc(s.name) + "</td><td>" + esc(s.state ?? "") + "</td><td>" + esc(s.owner ?? "") +
      "</td><td>" + esc(s.position ?? "") + "</td><td>" + esc(s.lag ?? "") + "</td><td>" +
      fmt(s.checkpoint_age_s, 1) + "</td></tr>").join("");
  }

  function esc(v) {
    return String(v).replace(/[&<>"']/g, (ch) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
                                                  "'": "&#39;" })[ch]);
  }

  // a perceptual ramp (dark blue - green - yellow) for the waterfall
  function colour(t) {
    t = Math.max(0, Math.min(1, t));
    const r = Math.round(255 * Math.min(1, Math.max(0, 1.8 * t - 0.6)));
    const g = Math.round(255 * Math.min(1, Math.max(0, 1.4 * t)) * (0.35 + 0.65 * t));
    const b = Math.round(255 * Math.max(0, 0.55 - 0.6 * t) + 60 * (1 - t));
    return [r, g, b];
  }

  function range(rows) {
    let lo = Infinity, hi = -Infinity;
    for (const row of rows) for (const v of row) { if (v < lo) lo = v; if (v > hi) hi = v; }
    if (!Number.isFinite(lo)) return [0, 1];
    if (hi - lo < 1) hi = lo + 1;
    return [lo, hi];
  }

  function drawPsd() {
    const cv = $("psd"), g = cv.getContext("2d"), W = cv.width, H = cv.height;
    g.fillStyle = "#10151c"; g.fillRect(0, 0, W, H);
    const row = S.trace;
    if (!row) return;
    const [lo, hi] = range([row]);
    g.strokeStyle = "#5fd0ff"; g.lineWidth = 1.2; g.beginPath();
    row.forEach((v, i) => { const x = i * W / (row.length - 1), y = H - 14 - (v - lo) / (hi - lo) * (H - 24);
                            i ? g.lineTo(x, y) : g.moveTo(x, y); });
    g.stroke();
    g.fillStyle = "#cfd6df"; g.font = "11px sans-serif";
    g.fillText(hi.toFixed(1) + " dB", 4, 12); g.fillText(lo.toFixed(1) + " dB", 4, H - 2);
    if (S.freq) { g.fillText((S.freq[0] / 1e6).toFixed(3) + " MHz", 60, H - 2);
                  const t = (S.freq[1] / 1e6).toFixed(3) + " MHz"; g.fillText(t, W - 8 - g.measureText(t).width, H - 2); }
  }

  function drawWaterfall() {
    const cv = $("waterfall"), g = cv.getContext("2d"), W = cv.width, H = cv.height;
    g.fillStyle = "#10151c"; g.fillRect(0, 0, W, H);
    const rows = S.waterfall;
    if (!rows.length) return;
    const [lo, hi] = range(rows);
    // rows fill the height until there are more than it shows at 2 pixels each
    const n = rows[0].length, img = g.createImageData(W, H);
    const rh = Math.max(H / MAX_ROWS, H / Math.max(rows.length, 24));
    for (let y = 0; y < H; y++) {
      const k = rows.length - 1 - Math.floor(y / rh);
      if (k < 0) break;
      const row = rows[k];
      for (let x = 0; x < W; x++) {
        const v = row[Math.min(n - 1, Math.floor(x * n / W))];
        const [r, gg, b] = colour((v - lo) / (hi - lo));
        const o = 4 * (y * W + x);
        img.data[o] = r; img.data[o + 1] = gg; img.data[o + 2] = b; img.data[o + 3] = 255;
      }
    }
    g.putImageData(img, 0, 0);
  }

  function drawConstellation() {
    const cv = $("constellation"), g = cv.getContext("2d"), W = cv.width, H = cv.height;
    g.fillStyle = "#10151c"; g.fillRect(0, 0, W, H);
    g.strokeStyle = "#3a4452"; g.beginPath(); g.moveTo(W / 2, 0); g.lineTo(W / 2, H); g.moveTo(0, H / 2);
    g.lineTo(W, H / 2); g.stroke();
    const [re, im] = S.symbols.length === 2 ? S.symbols : [[], []];
    if (!re.length) return;
    let m = 1e-9;
    for (let i = 0; i < re.length; i++) m = Math.max(m, Math.abs(re[i]), Math.abs(im[i]));
    const s = (W / 2 - 10) / m;
    g.fillStyle = "#ffcc4d";
    for (let i = 0; i < re.length; i++) g.fillRect(W / 2 + re[i] * s - 1.5, H / 2 - im[i] * s - 1.5, 3, 3);
  }

  function drawTimeline() {
    const cv = $("timeline"), g = cv.getContext("2d"), W = cv.width, H = cv.height;
    g.fillStyle = "#10151c"; g.fillRect(0, 0, W, H);
    const pts = S.series;
    if (!pts.length) return;
    const t0 = pts[0].t, t1 = Math.max(pts[pts.length - 1].t, t0 + 1e-6);
    const X = (t) => 50 + (t - t0) / (t1 - t0) * (W - 60);
    for (let i = 0; i < pts.length; i++) {   // lock state shading
      const a = X(pts[i].t), b = i + 1 < pts.length ? X(pts[i + 1].t) : W - 10;
      g.fillStyle = STATE_COLOUR[pts[i].state] || "rgba(0,0,0,0)";
      g.fillRect(a, 0, Math.max(1, b - a), H);
    }
    const lanes = [["cn0_dbhz", "C/N0 dB-Hz", "#5fd0ff"], ["doppler_hz", "Doppler Hz", "#ffcc4d"],
                   ["doppler_rate_hz_s", "rate Hz/s", "#ff7fbf"]];
    const lh = H / lanes.length;
    g.font = "11px sans-serif";
    lanes.forEach(([key, label, col], k) => {
      const vals = pts.filter((p) => typeof p[key] === "number");
      const top = k * lh;
      g.strokeStyle = "#3a4452"; g.beginPath(); g.moveTo(0, top + lh); g.lineTo(W, top + lh); g.stroke();
      g.fillStyle = col; g.fillText(label, 4, top + 12);
      if (!vals.length) return;
      let lo = Math.min(...vals.map((p) => p[key])), hi = Math.max(...vals.map((p) => p[key]));
      if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
      g.fillStyle = "#cfd6df"; g.fillText(hi.toFixed(1), 4, top + 26); g.fillText(lo.toFixed(1), 4, top + lh - 4);
      g.strokeStyle = col; g.fillStyle = col; g.beginPath();
      vals.forEach((p, i) => { const x = X(p.t), y = top + lh - 6 - (p[key] - lo) / (hi - lo) * (lh - 20);
                               i ? g.lineTo(x, y) : g.moveTo(x, y); g.fillRect(x - 1, y - 1, 2, 2); });
      g.stroke();
    });
  }

  function render() {
    if (dirty) {
      dirty = false;
      drawText(); drawPsd(); drawWaterfall(); drawConstellation(); drawTimeline();
    }
  }

  function connect() {
    const es = new EventSource("events" + q);
    es.onmessage = (ev) => { try { apply(JSON.parse(ev.data)); } catch (e) { console.error(e); } };
    es.onerror = () => {
      if (S.status === "finished") { es.close(); dirty = true; return; }
      S.status = "disconnected"; dirty = true;
      es.close(); setTimeout(connect, 1000);
    };
  }

  connect();
  setInterval(render, 100);
})();
