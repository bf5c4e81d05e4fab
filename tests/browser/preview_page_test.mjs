#!/usr/bin/env node
// The preview page end to end in headless Chromium: the driver stand-in with
// its page, the host with the plug-in and the control tool run from the
// staged installation in a private run and state folder. The test opens the
// address the driver printed (it carries the run's token), watches both
// streams play, switches the camera off on the page and sees the switch-off
// picture, then switches it on with another background and sees the
// processed stream change again. No cookie is set; without the token (or
// with only a cookie holding it) the page shows nothing.
//   node preview_page_test.mjs STAGE_DIR [--screenshot FILE]
// Processes built with sanitizers are slow: every wait is for a condition,
// with a generous limit, never a fixed sleep.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const args = process.argv.slice(2);
const stage = args[0];
const screenshotAt = args.indexOf("--screenshot");
const screenshot = screenshotAt >= 0 ? args[screenshotAt + 1] : null;
if (!stage || !existsSync(join(stage, "smartcam-driverd"))) {
  console.error("usage: node preview_page_test.mjs STAGE_DIR [--screenshot FILE]");
  process.exit(2);
}

const PATIENCE_MS = Number(process.env.SMARTCAM_BROWSER_PATIENCE_MS ?? 90000);
const work = mkdtempSync(join(tmpdir(), "smartcam-browser."));
const env = {
  ...process.env,
  SMARTCAM_RUN_DIR: join(work, "run"),
  SMARTCAM_STATE_DIR: join(work, "state"),
};
delete env.SMARTCAM_REGISTRY;
delete env.SMARTCAM_LOG;
delete env.SMARTCAM_TELEMETRY;
delete env.SMARTCAM_HOME;

const children = [];
function start(name, argv) {
  const child = spawn(join(stage, name), argv, { env, stdio: ["ignore", "pipe", "pipe"] });
  const record = { name, child, out: "", err: "", exited: null };
  child.stdout.on("data", (d) => (record.out += d));
  child.stderr.on("data", (d) => (record.err += d));
  record.done = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve((record.exited = signal ? `signal ${signal}` : code))),
  );
  children.push(record);
  return record;
}

async function stop(record) {
  if (record.exited === null) record.child.kill("SIGTERM");
  const code = await record.done;
  assert.equal(code, 0, `${record.name} ended with ${code}: ${record.err}`);
}

async function until(what, check, limitMs = PATIENCE_MS) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    for (const c of children)
      if (c.exited !== null) throw new Error(`${c.name} ended (${c.exited}) while waiting for ${what}: ${c.err}`);
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function ctl(...assignments) {
  execFileSync(join(stage, "smartcamctl"), ["set", ...assignments], { env, stdio: "ignore" });
}

// A small picture of what an element shows right now: 32x18 RGB samples,
// drawn in the page (same origin, so the canvas can be read). The sampler
// lives in the page, so the switch-off picture is sampled the same way.
const SAMPLER = `window.sampleImage = (img) => {
  const canvas = document.createElement("canvas");
  canvas.width = 32;
  canvas.height = 18;
  const g = canvas.getContext("2d");
  g.drawImage(img, 0, 0, 32, 18);
  const rgba = g.getImageData(0, 0, 32, 18).data;
  const out = [];
  for (let i = 0; i < rgba.length; i += 4) out.push(rgba[i], rgba[i + 1], rgba[i + 2]);
  return out;
};`;

async function sample(page, selector) {
  return page.evaluate((sel) => {
    const img = document.querySelector(sel);
    if (!img || !img.complete || img.naturalWidth === 0) return null;
    return window.sampleImage(img);
  }, selector);
}

function difference(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; ++i) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

// The switch-off picture as installed, sampled the same way.
async function switchPicture(page) {
  const png = readFileSync(join(stage, "res/drawable/SmartCamera/switch.png")).toString("base64");
  return page.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    return window.sampleImage(img);
  }, png);
}

// Two samples of a stream a little apart that differ: it plays.
async function plays(page, selector) {
  const first = await until(`${selector} to show a picture`, () => sample(page, selector));
  await until(`${selector} to change`, async () => {
    const now = await sample(page, selector);
    return now && difference(now, first) > 0.5;
  });
}

let browser;
let failed = false;
try {
  // Background replacement with preset 1 from the start, so frames flow.
  ctl("switch=1", "background=1", "track=0", "eye=0");
  const driver = start("smartcam-driverd", ["--preview", "127.0.0.1:0", "--size", "640x360", "--fps", "15"]);
  const address = await until("the preview address", () => driver.out.match(/^preview (http:\S+)$/m)?.[1]);
  const printed = new URL(address);
  assert.match(printed.searchParams.get("token") ?? "", /^[0-9a-f]{64}$/, `no token in ${address}`);
  await until("the camera device", () => existsSync(join(work, "run/devices/AICamerFilter.sock")));
  const host = start("smartcam-host", []);

  browser = await chromium.launch({
    executablePath: process.env.SMARTCAM_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  // A new, empty profile: the context is created fresh for this run.
  const context = await browser.newContext({ viewport: { width: 1400, height: 760 } });
  const page = await context.newPage();
  await page.addInitScript(SAMPLER);
  page.setDefaultTimeout(PATIENCE_MS);
  await page.goto(address);
  // The token left the address and the history for the page's memory; no
  // cookie holds it (the browser would hand one to every port of this host).
  const token = printed.searchParams.get("token");
  assert.equal(page.url(), `${printed.origin}/`);
  assert.deepEqual(await context.cookies(), []);
  assert.equal(await page.evaluate(() => document.cookie), "");

  await plays(page, "#raw");
  await plays(page, "#processed");
  // The streams open by ticket, never by the token.
  for (const id of ["#raw", "#processed"]) {
    const src = await page.getAttribute(id, "src");
    assert.match(src, /\.mjpg\?ticket=[0-9a-f]{64}$/, src);
    assert.equal(src.includes(token), false, src);
  }
  await until("the figures", async () => Number(await page.textContent("#outFps")) > 0);
  assert.match(await page.textContent("#frame"), /^MJPEG 640x360, \d+ bytes$/);
  // The settings the page shows are the stored ones.
  assert.equal(await page.isChecked("#switch"), true);
  assert.equal(await page.inputValue("#background"), "1");
  if (screenshot) await page.screenshot({ path: screenshot });

  // A bad path is refused on the page and changes nothing.
  await page.selectOption("#background", "5");
  await page.fill("#path", join(work, "no-such-picture.jpg"));
  await page.click("#apply");
  await until("the refusal", async () => /does not exist/.test(await page.textContent("#message")));
  await page.fill("#path", "");

  // Camera off: the processed stream shows the switch-off picture.
  const off = await switchPicture(page);
  await page.uncheck("#switch");
  await page.selectOption("#background", "1");
  await page.click("#apply");
  await until("the page to apply it", async () => (await page.textContent("#message")) === "applied");
  await until("the switch-off picture in the processed stream", async () => {
    const processed = await sample(page, "#processed");
    const raw = await sample(page, "#raw");
    return processed && raw && difference(processed, off) < 12 && difference(raw, off) > 2 * difference(processed, off);
  });

  // On again with another preset: the processed stream leaves the switch
  // picture and shows the person over the new background.
  const before = await sample(page, "#processed");
  await page.check("#switch");
  await page.selectOption("#background", "2");
  await page.click("#apply");
  await until("the processed stream to change", async () => {
    const processed = await sample(page, "#processed");
    return processed && difference(processed, off) > 20 && difference(processed, before) > 20;
  });
  await plays(page, "#processed");

  // Another browser profile without the token: the page and its streams answer 403.
  const stranger = await browser.newContext();
  const strangerPage = await stranger.newPage();
  const refused = await strangerPage.goto(`${printed.origin}/`);
  assert.equal(refused.status(), 403);
  for (const route of ["/raw.mjpg", "/processed.mjpg", "/snapshot.png", "/stats", "/settings"]) {
    const res = await strangerPage.request.get(`${printed.origin}${route}`);
    assert.equal(res.status(), 403, route);
    assert.match(res.headers()["content-type"] ?? "", /^text\/plain/, route);
  }
  await stranger.close();

  // What another port's server would have been handed, the page's cookie,
  // opens nothing; the token in a header opens it.
  const replayer = await browser.newContext();
  await replayer.addCookies([{ name: `smartcam_preview_${printed.port}`, value: token, url: printed.origin }]);
  const replayPage = await replayer.newPage();
  assert.equal((await replayPage.goto(`${printed.origin}/`)).status(), 403);
  for (const route of ["/raw.mjpg", "/processed.mjpg", "/snapshot.png", "/stats", "/settings"]) {
    const res = await replayPage.request.get(`${printed.origin}${route}`);
    assert.equal(res.status(), 403, route);
  }
  const withHeader = await replayPage.request.get(`${printed.origin}/stats`, {
    headers: { Authorization: `Bearer ${token}` },
  });
  assert.equal(withHeader.status(), 200);
  await replayer.close();

  await context.close();
  await browser.close();
  browser = null;
  // The host first, so the plug-in stops while its driver is there.
  await stop(host);
  await stop(driver);
  console.log("preview page: both streams play, switch off and background change seen");
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e.stack ?? e}`);
  for (const c of children) console.error(`--- ${c.name} stderr:\n${c.err}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const c of children) if (c.exited === null) c.child.kill("SIGKILL");
  await Promise.all(children.map((c) => c.done));
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
