// The station's dashboard: one snapshot, then live events; reconnects when the stream ends.
"use strict";

const HOUR_MS = 3600 * 1000;
const MAX_POINTS = 5000;        // chart points kept, whatever the rate of units
const RETRY_MIN_MS = 500;
const RETRY_MAX_MS = 5000;
const STATE_WORDS = {
  waiting: "Waiting", working: "Working", pass: "Pass", fail: "Fail", paused: "Paused",
  fault: "Fault", starting: "Starting", stopped: "Stopped",
};

const tiles = new Map();        // slot number -> {el, data, at}
let points = [];                // {t, cycle, pass} of finished units, oldest first
let chartDirty = false;
let retryMs = RETRY_MIN_MS;

const $ = (id) => document.getElementById(id);

function token() { return sessionStorage.getItem("station-token") || ""; }

function authHeaders() {
  const t = token();
  return t ? { Authorization: "Bearer " + t } : {};
}

function askToken() {
  return new Promise((resolve) => {
    const dialog = $("token-dialog");
    $("token-input").value = "";
    dialog.addEventListener("close", () => {
      if (dialog.returnValue === "ok" && $("token-input").value) {
        sessionStorage.setItem("station-token", $("token-input").value);
        resolve(true);
      } else {
        resolve(false);
      }
    }, { once: true });
    dialog.showModal();
  });
}

function setConnection(state, text) {
  const conn = $("conn");
  conn.dataset.state = state;
  conn.textContent = text;
  document.body.classList.toggle("disconnected", state !== "live");
}

function fmtSeconds(s) {
  if (s === null || s === undefined) return "–";
  return s < 100 ? s.toFixed(1) + " s" : Math.round(s) + " s";
}

// Columns for a number of slots: 2×2 for four, 4×2 for eight, 4×4 for sixteen.
function layout() {
  const n = Math.max(1, tiles.size);
  const cols = n <= 2 ? n : n <= 4 ? 2 : n <= 16 ? 4 : Math.ceil(Math.sqrt(n * 1.5));
  const grid = $("slots");
  grid.style.setProperty("--cols", cols);
  grid.style.setProperty("--rows", Math.ceil(n / cols));
}

function tileFor(n) {
  let tile = tiles.get(n);
  if (!tile) {
    const el = $("tile").content.firstElementChild.cloneNode(true);
    el.id = "slot-" + n;
    el.querySelector(".toggle").addEventListener("click", () => toggle(n));
    const after = [...tiles.keys()].filter((k) => k > n).sort((a, b) => a - b)[0];
    $("slots").insertBefore(el, after === undefined ? null : tiles.get(after).el);
    tile = { el, data: null, at: 0 };
    tiles.set(n, tile);
    layout();
  }
  return tile;
}

function showSlot(slot) {
  const tile = tileFor(slot.slot);
  tile.data = slot;
  tile.at = performance.now();
  const el = tile.el;
  el.dataset.state = slot.state;
  el.querySelector(".slot-no").textContent = "Slot " + slot.slot;
  el.querySelector(".programmer").textContent = slot.programmer || "";
  el.querySelector(".state").textContent = STATE_WORDS[slot.state] || slot.state;
  el.querySelector(".step").textContent =
    slot.state === "working" ? (slot.step || "") + (slot.pausing ? " · pausing" : "")
      : slot.state === "fail" ? (slot.step ? "at " + slot.step : "") : "";
  el.querySelector(".fill").style.width = (slot.progress === null ? 0 : slot.progress) + "%";
  el.querySelector(".text").textContent =
    slot.state === "fail" || slot.state === "fault" ? slot.text || "" : "";
  el.querySelector(".unit").textContent = slot.unit_serial !== null && slot.unit_serial !== undefined
    ? "#" + slot.unit_serial : "";
  showCycle(tile);
  const paused = slot.state === "paused" || slot.pausing;
  const button = el.querySelector(".toggle");
  button.textContent = paused ? "Resume" : "Pause";
  button.dataset.action = paused ? "resume" : "pause";
}

function showCycle(tile) {
  const slot = tile.data;
  let cycle = slot.cycle_s;
  if (slot.state === "working" && cycle !== null) cycle += (performance.now() - tile.at) / 1000;
  tile.el.querySelector(".cycle").textContent = fmtSeconds(cycle);
}

function showStation(station) {
  document.body.classList.toggle("no-actions", station.actions === false);
  $("name").textContent = station.name || "Station";
  document.title = station.name || "Station";
  const serial = station.serial;
  $("project").textContent = (station.project || "") +
    (serial && serial.next !== undefined ? " · next #" + serial.next : "");
  $("message").textContent = station.message || "";
  const c = station.counters || {};
  $("c-units").textContent = c.units ?? "–";
  $("c-pass").textContent = c.pass ?? "–";
  $("c-fail").textContent = c.fail ?? "–";
  $("c-yield").textContent = c.yield === null || c.yield === undefined ? "–" : c.yield.toFixed(1) + " %";
  $("c-uph").textContent = c.units_per_hour === null || c.units_per_hour === undefined
    ? "–" : Math.round(c.units_per_hour);
  $("c-cycle").textContent = fmtSeconds(c.mean_cycle_s);
  const list = $("failures");
  list.replaceChildren(...(c.failures || []).slice(0, 6).map((f) => {
    const li = document.createElement("li");
    const n = document.createElement("span");
    n.className = "n";
    n.textContent = f.count + "×";
    li.append(n, [f.step, f.text].filter(Boolean).join(": "));
    return li;
  }));
}

function addUnit(unit) {
  const t = Date.parse(unit.end);
  if (Number.isNaN(t) || unit.cycle_s === null || unit.cycle_s === undefined) return;
  points.push({ t, cycle: unit.cycle_s, pass: unit.result === "pass" });
  chartDirty = true;
}

function drawChart() {
  const now = Date.now();
  const from = now - HOUR_MS;
  let first = 0;
  while (first < points.length && points[first].t < from) first++;
  if (first > 0 || points.length > MAX_POINTS) {
    points = points.slice(Math.max(first, points.length - MAX_POINTS));
  }
  const W = 400, H = 160, left = 34, bottom = 16;
  const top = Math.max(1, ...points.map((p) => p.cycle)) * 1.1;
  const svgNS = "http://www.w3.org/2000/svg";
  const make = (tag, attrs) => {
    const el = document.createElementNS(svgNS, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    return el;
  };
  const nodes = [
    make("line", { x1: left, y1: H - bottom, x2: W, y2: H - bottom, class: "axis" }),
    make("line", { x1: left, y1: 0, x2: left, y2: H - bottom, class: "axis" }),
  ];
  const label = make("text", { x: 2, y: 12 });
  label.textContent = fmtSeconds(top);
  const ago = make("text", { x: left, y: H - 2 });
  ago.textContent = "−60 min";
  const nowLabel = make("text", { x: W - 24, y: H - 2 });
  nowLabel.textContent = "now";
  nodes.push(label, ago, nowLabel);
  for (const p of points) {
    const x = left + ((p.t - from) / HOUR_MS) * (W - left);
    const y = (H - bottom) * (1 - p.cycle / top);
    nodes.push(make("circle", { cx: x.toFixed(1), cy: y.toFixed(1), r: 2.5,
      fill: p.pass ? "#1e8e3e" : "#ff4d40" }));
  }
  $("chart").replaceChildren(...nodes);
  chartDirty = false;
}

function onEvent(kind, data) {
  if (kind === "snapshot") {
    for (const [n, tile] of tiles) {
      if (!data.slots.some((s) => s.slot === n)) { tile.el.remove(); tiles.delete(n); }
    }
    layout();
    data.slots.forEach(showSlot);
    showStation(data.station);
    points = [];
    data.units.forEach(addUnit);
    drawChart();
  } else if (kind === "slot") {
    showSlot(data);
  } else if (kind === "station") {
    showStation(data);
  } else if (kind === "unit") {
    addUnit(data);
  }
}

// Server-Sent Events read over fetch, so the token can travel in a header.
async function stream() {
  for (;;) {
    let refused = false;
    try {
      const answer = await fetch("/api/events", { headers: authHeaders(), cache: "no-store" });
      if (answer.status === 401 || answer.status === 403) {
        refused = true;
        setConnection("down", "Token needed");
        if (!(await askToken())) await sleep(RETRY_MAX_MS);
        continue;
      }
      if (!answer.ok || !answer.body) throw new Error("HTTP " + answer.status);
      const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      let live = false;
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let kind = "message";
          const data = [];
          for (const line of block.split("\n")) {
            if (line.startsWith("event: ")) kind = line.slice(7);
            else if (line.startsWith("data: ")) data.push(line.slice(6));
          }
          if (!data.length) continue;
          onEvent(kind, JSON.parse(data.join("\n")));
          if (!live) { live = true; retryMs = RETRY_MIN_MS; setConnection("live", "Live"); }
        }
      }
    } catch (error) {
      // the station went away or the network failed: say so and try again
    }
    if (!refused) {
      setConnection("down", "Disconnected — reconnecting");
      await sleep(retryMs);
      retryMs = Math.min(RETRY_MAX_MS, retryMs * 2);
    }
  }
}

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

async function toggle(n) {
  const tile = tiles.get(n);
  const action = tile.el.querySelector(".toggle").dataset.action;
  for (let attempt = 0; attempt < 2; attempt++) {
    if (!token() && !(await askToken())) return;
    const answer = await fetch(`/api/slots/${n}/${action}`, { method: "POST", headers: authHeaders() });
    if (answer.ok) { showSlot(await answer.json()); return; }
    if (answer.status !== 401 && answer.status !== 403) break;
    sessionStorage.removeItem("station-token");
  }
  $("message").textContent = `Slot ${n} could not be told to ${action}: check the token`;
}

$("token-button").addEventListener("click", () => askToken());
$("token-ok").addEventListener("click", () => {});
setInterval(() => {
  for (const tile of tiles.values()) if (tile.data && tile.data.state === "working") showCycle(tile);
  if (chartDirty) drawChart();
}, 1000);
setInterval(drawChart, 60 * 1000);  // points leave the hour even when no unit ends
setConnection("connecting", "Connecting…");
stream();
