// The preview page itself: one document, no external assets.
#include "PreviewPage.h"

namespace driverd {

// The PAGE delimiter lets the text hold quotes and parentheses freely; only )PAGE" ends it. Script
// and markup are tied by element ids, and the settings form by the field names it posts, so rename
// both sides together. A failed ticket request or a broken picture calls play again after two
// seconds, each time with a new ticket. When settings load, a missing switch value shows as on,
// while track and eye are ticked only for 1. An empty path is left out of the post and not sent as
// an empty value. Reloading loses the token, since the address no longer carries it.
const char* const kPreviewPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Smart camera preview</title>
<style>
  body { margin: 0; font: 14px/1.4 system-ui, sans-serif; background: #16181d; color: #e6e6e6; }
  header { padding: 10px 18px; background: #23262e; font-size: 16px; }
  main { padding: 14px 18px; }
  .streams { display: flex; gap: 14px; flex-wrap: wrap; }
  figure { margin: 0; flex: 1 1 420px; }
  figure img { width: 100%; aspect-ratio: 16 / 9; object-fit: contain; background: #000; display: block; }
  figcaption { color: #a9b0bc; margin-top: 4px; }
  .panels { display: flex; gap: 14px; flex-wrap: wrap; margin-top: 14px; }
  section { background: #23262e; border-radius: 6px; padding: 10px 14px; flex: 1 1 320px; }
  h2 { font-size: 14px; margin: 0 0 8px; color: #a9b0bc; font-weight: 600; }
  table { border-collapse: collapse; }
  td { padding: 1px 14px 1px 0; }
  td.v { font-variant-numeric: tabular-nums; color: #fff; }
  label { display: block; margin: 4px 0; }
  input[type=text] { width: 100%; box-sizing: border-box; background: #16181d; color: #e6e6e6; border: 1px solid #444; padding: 3px; }
  select { background: #16181d; color: #e6e6e6; border: 1px solid #444; }
  button { margin-top: 6px; padding: 4px 14px; }
  #message { min-height: 1.4em; margin-top: 6px; color: #9fd69f; }
  #message.error { color: #ff9a8a; }
</style>
</head>
<body>
<header>Smart camera preview</header>
<main>
  <div class="streams">
    <figure><img id="raw" alt="raw camera stream"><figcaption>Camera (raw)</figcaption></figure>
    <figure><img id="processed" alt="processed stream"><figcaption>After the plug-in (processed)</figcaption></figure>
  </div>
  <div class="panels">
    <section>
      <h2>Figures (last second)</h2>
      <table>
        <tr><td>frames in / s</td><td class="v" id="inFps">-</td></tr>
        <tr><td>frames out / s</td><td class="v" id="outFps">-</td></tr>
        <tr><td>round trip</td><td class="v" id="rtt">-</td></tr>
        <tr><td>frame</td><td class="v" id="frame">-</td></tr>
        <tr><td>returned frame</td><td class="v" id="returned">-</td></tr>
        <tr><td>frames in / out</td><td class="v" id="totals">-</td></tr>
        <tr><td>dropped frames</td><td class="v" id="dropped">-</td></tr>
      </table>
    </section>
    <section>
      <h2>Settings</h2>
      <form id="settings">
        <label><input type="checkbox" id="switch"> camera on (off: the switch-off picture is sent)</label>
        <label>background
          <select id="background">
            <option value="0">0 off</option>
            <option value="1">1 preset picture 1</option>
            <option value="2">2 preset picture 2</option>
            <option value="3">3 preset picture 3</option>
            <option value="4">4 effect without a picture</option>
            <option value="5">5 my picture or video (path below)</option>
          </select>
        </label>
        <label>path of my picture or video <input type="text" id="path" placeholder="/home/me/beach.jpg"></label>
        <label><input type="checkbox" id="track"> person tracking</label>
        <label><input type="checkbox" id="eye"> eye-gaze correction</label>
        <button type="submit" id="apply">Apply</button>
        <div id="message"></div>
      </form>
    </section>
  </div>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);

// The run's token came in the address; it is kept here only, never in a
// cookie (a browser would hand that to every port of this host) nor in the
// address bar or history, and goes with each request in a header.
const token = new URLSearchParams(location.search).get("token") ?? "";
history.replaceState(null, "", "/");
const ask = (path, options = {}) =>
  fetch(path, {cache: "no-store", ...options, headers: {...(options.headers ?? {}), Authorization: "Bearer " + token}});

// An <img> cannot send a header: each stream opens with a single-use ticket
// the page asks for, and again after a break.
const streamPaths = {raw: "/raw.mjpg", processed: "/processed.mjpg"};
async function play(id, stream) {
  const img = $(id);
  try {
    const res = await ask("/ticket?stream=" + stream, {method: "POST"});
    if (!res.ok) throw new Error(String(res.status));
    img.src = streamPaths[stream] + "?ticket=" + (await res.json()).ticket;
  } catch (e) {
    setTimeout(() => play(id, stream), 2000);
  }
}
for (const [id, stream] of [["raw", "raw"], ["processed", "processed"]])
  $(id).addEventListener("error", () => setTimeout(() => play(id, stream), 2000));
const typeName = (t) => t === 3 ? "MJPEG" : t === 1 ? "YUY2" : t === 0 ? "-" : "type " + t;
const frameText = (f) => f.type === 0 ? "-" : typeName(f.type) + " " + f.width + "x" + f.height + ", " + f.bytes + " bytes";

async function pollStats() {
  try {
    const s = await (await ask("/stats")).json();
    $("inFps").textContent = s.inFps.toFixed(1);
    $("outFps").textContent = s.outFps.toFixed(1);
    $("rtt").textContent = s.rttMs.toFixed(1) + " ms";
    $("frame").textContent = frameText(s.raw);
    $("returned").textContent = frameText(s.processed);
    $("totals").textContent = s.in + " / " + s.out;
    $("dropped").textContent = s.dropped;
  } catch (e) { /* the driver is gone or busy; try again */ }
}

function show(text, isError) {
  $("message").textContent = text;
  $("message").className = isError ? "error" : "";
}

async function loadSettings() {
  const s = await (await ask("/settings")).json();
  $("switch").checked = s.switch !== 0;
  $("background").value = String(s.background ?? 0);
  $("path").value = s.path ?? "";
  $("track").checked = s.track === 1;
  $("eye").checked = s.eye === 1;
}

$("settings").addEventListener("submit", async (event) => {
  event.preventDefault();
  const body = new URLSearchParams();
  body.set("switch", $("switch").checked ? "1" : "0");
  body.set("background", $("background").value);
  if ($("path").value.trim() !== "") body.set("path", $("path").value.trim());
  body.set("track", $("track").checked ? "1" : "0");
  body.set("eye", $("eye").checked ? "1" : "0");
  try {
    const res = await ask("/settings", {method: "POST", body});
    const text = await res.text();
    if (!res.ok) { show(text.trim(), true); return; }
    const answer = JSON.parse(text);
    show(answer.notified ? "applied" : "stored; the plug-in reads it at its next start", false);
  } catch (e) {
    show("the driver did not answer", true);
  }
});

play("raw", "raw");
play("processed", "processed");
loadSettings().catch(() => show("cannot read the settings", true));
pollStats();
setInterval(pollStats, 1000);
</script>
</body>
</html>
)PAGE";

}  // namespace driverd
