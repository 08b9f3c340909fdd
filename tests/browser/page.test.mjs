// The local page in a real Chromium, as a person uses it: the real velnor-server and the stand-in
// web application (velnor-fakeapp) run as processes on loopback, and playwright-core drives the
// Chromium found on PATH (or in VELNOR_CHROMIUM).
//   node page.test.mjs --server BIN --fakeapp BIN --out DIR
// Screenshots go to DIR. Prints one line per case and "N passed, M failed"; exits 1 on a failure.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const LIMIT = 30000; // a generous upper bound for anything to show up

function argValue(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[i + 1];
}

const serverBin = argValue("--server");
const fakeBin = argValue("--fakeapp");
const outDir = argValue("--out");
fs.mkdirSync(outDir, { recursive: true });

function findChromium() {
  if (process.env.VELNOR_CHROMIUM) return process.env.VELNOR_CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("which", [name], { encoding: "utf8" }).trim();
    } catch {
      // not this one
    }
  }
  throw new Error("no Chromium on PATH: install Debian's chromium (scripts/setup.sh does)");
}

// A child process whose output is kept, with a wait for a line that matches.
class Child {
  constructor(bin, args) {
    this.out = "";
    this.exited = null;
    this.proc = spawn(bin, args, { stdio: ["pipe", "pipe", "pipe"] });
    this.proc.stdout.on("data", (d) => { this.out += d; });
    this.proc.stderr.on("data", (d) => { this.out += d; });
    this.done = new Promise((resolve) => {
      this.proc.on("exit", (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
    });
  }

  async waitFor(re, limit = LIMIT) {
    const end = Date.now() + limit;
    for (;;) {
      const m = this.out.match(re);
      if (m) return m;
      if (this.exited) throw new Error(`exited (${JSON.stringify(this.exited)}) before ${re}:\n${this.out}`);
      if (Date.now() > end) throw new Error(`no ${re} within ${limit} ms:\n${this.out}`);
      await new Promise((r) => setTimeout(r, 20)); // polling interval
    }
  }

  async stop(signal = "SIGINT") {
    if (!this.exited) this.proc.kill(signal);
    return this.done;
  }
}

async function startFake(args = [], port = 0) {
  const fake = new Child(fakeBin, ["--port", String(port), ...args]);
  const m = await fake.waitFor(/velnor-fakeapp listening on 127\.0\.0\.1:(\d+)/);
  fake.port = Number(m[1]);
  return fake;
}

async function startServer(dataDir, fakePort, port = 0) {
  const server = new Child(serverBin, ["run", "--data", dataDir, "--port", String(port),
    "--server", `http://127.0.0.1:${fakePort}`]);
  const m = await server.waitFor(/ page at http:\/\/127\.0\.0\.1:(\d+)\n/);
  server.port = Number(m[1]);
  server.url = `http://127.0.0.1:${server.port}/`;
  return server;
}

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "velnor-chromium-"));
const browser = await chromium.launchPersistentContext(userDataDir, {
  executablePath: findChromium(),
  headless: true,
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
  viewport: { width: 720, height: 800 },
});

const cleanups = [];
function later(fn) { cleanups.push(fn); }

// One fresh data folder, stand-in and server per case.
async function setUp(fakeArgs = []) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "velnor-page-"));
  const fake = await startFake(fakeArgs);
  const server = await startServer(dataDir, fake.port);
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) problems.push(`CSP: ${m.text()}`);
  });
  later(async () => {
    await page.close();
    const end = await server.stop();
    await fake.stop("SIGTERM");
    assert.equal(end.code, 0, `the server didn't stop cleanly:\n${server.out}`);
    assert.match(server.out, / stopped\n/);
    fs.rmSync(dataDir, { recursive: true, force: true });
    assert.deepEqual(problems, []);
  });
  await page.goto(server.url);
  return { dataDir, fake, server, page };
}

async function waitText(page, selector, text, limit = LIMIT) {
  await page.waitForFunction(([s, t]) => {
    const el = document.querySelector(s);
    return el && el.textContent.includes(t) && el.checkVisibility();
  }, [selector, text], { timeout: limit });
}

async function visibleForm(page) {
  return page.evaluate(() => ["f-login", "f-code", "f-replace"].filter((id) => !document.getElementById(id).hidden));
}

async function signIn(page, email = "admin@clinic.example", password = "correct horse") {
  await page.fill("#f-login [name=email]", email);
  await page.fill("#f-login [name=password]", password);
  await page.click("#f-login button[type=submit]");
}

// The linked view after the page reloaded itself on "done".
async function expectLinked(page, clinic) {
  await waitText(page, '[data-f="clinic"]', clinic);
  await waitText(page, '[data-f="state_text"]', "Connected since");
  assert.equal(await page.getAttribute("body", "data-linked"), "true");
  assert.equal(await page.locator("#f-login").count(), 0);
}

const cases = {
  async "sign in without a code"() {
    const { page } = await setUp();
    assert.deepEqual(await visibleForm(page), ["f-login"]);
    assert.equal(await page.textContent("h1"), "Velnor Clinic Server");
    await page.click("#f-login button[type=submit]");
    await waitText(page, "#f-login .error", "Enter your email and password.");
    await signIn(page, "admin@clinic.example", "wrong password");
    await page.waitForFunction(() => {
      const e = document.querySelector("#f-login .error");
      return !e.hidden && e.textContent !== "" && e.textContent !== "Enter your email and password.";
    }, null, { timeout: LIMIT });
    assert.deepEqual(await visibleForm(page), ["f-login"]);
    await page.screenshot({ path: path.join(outDir, "not-linked.png") });
    await signIn(page);
    await expectLinked(page, "Test Clinic");
    await page.locator("main").screenshot({ path: path.join(outDir, "linked.png") });
  },

  async "sign in with a code, a wrong one first"() {
    const { page } = await setUp(["--code", "246810"]);
    await signIn(page);
    await page.waitForSelector("#f-code:not([hidden])", { timeout: LIMIT });
    assert.deepEqual(await visibleForm(page), ["f-code"]);
    assert.equal(await page.evaluate(() => document.activeElement.name), "code");
    await page.click("#f-code button[type=submit]");
    await waitText(page, "#f-code .error", "Enter the code.");
    await page.fill("#f-code [name=code]", "111111");
    await page.click("#f-code button[type=submit]");
    await page.waitForFunction(() => {
      const e = document.querySelector("#f-code .error");
      return !e.hidden && e.textContent !== "" && e.textContent !== "Enter the code.";
    }, null, { timeout: LIMIT });
    assert.deepEqual(await visibleForm(page), ["f-code"]);
    await page.screenshot({ path: path.join(outDir, "code-refused.png") });
    await page.fill("#f-code [name=code]", "246810");
    await page.click("#f-code button[type=submit]");
    await expectLinked(page, "Test Clinic");
  },

  async "replace another computer"() {
    const { page } = await setUp(["--linked-to", "FRONT-DESK"]);
    await signIn(page);
    await page.waitForSelector("#f-replace:not([hidden])", { timeout: LIMIT });
    assert.equal(await page.textContent("[data-linked-to]"), "FRONT-DESK");
    await page.screenshot({ path: path.join(outDir, "replace.png") });
    await page.click("#f-replace button[type=submit]");
    await expectLinked(page, "Test Clinic");
  },

  async "a sign-in that waits says so and can be cancelled"() {
    const { page } = await setUp(["--slow-sign-in"]);
    await signIn(page);
    await waitText(page, "#f-login .waiting", "Signing in\u2026");
    assert.equal(await page.isDisabled("#f-login button[type=submit]"), true);
    assert.equal(await page.isVisible("#f-login [data-cancel]"), true);
    await page.screenshot({ path: path.join(outDir, "signing-in.png") });
    await page.click("#f-login [data-cancel]");
    await page.waitForFunction(() => document.querySelector("#f-login .waiting").hidden, null, { timeout: LIMIT });
    assert.equal(await page.isDisabled("#f-login button[type=submit]"), false);
    assert.equal(await page.isVisible("#f-login [data-cancel]"), false);
    assert.equal(await page.isVisible("#f-login .error"), false);
    // The server let go of the waiting sign-in at once: a new one is taken, and waits in turn.
    await signIn(page);
    await waitText(page, "#f-login .waiting", "Signing in\u2026");
  },

  async "cancel goes back to the first form"() {
    const { page } = await setUp(["--linked-to", "FRONT-DESK"]);
    await signIn(page);
    await page.waitForSelector("#f-replace:not([hidden])", { timeout: LIMIT });
    await page.click("#f-replace button.quiet");
    await page.waitForSelector("#f-login:not([hidden])", { timeout: LIMIT });
    assert.deepEqual(await visibleForm(page), ["f-login"]);
    assert.equal(await page.inputValue("#f-login [name=password]"), "");
    // A poll in between must not have reloaded the page: it still isn't linked.
    assert.equal(await page.getAttribute("body", "data-linked"), "false");
    // The flow is empty again: a new sign-in starts from the beginning and can go through.
    await signIn(page);
    await page.waitForSelector("#f-replace:not([hidden])", { timeout: LIMIT });
    await page.click("#f-replace button[type=submit]");
    await expectLinked(page, "Test Clinic");
  },

  async "start again from the code step"() {
    const { page } = await setUp(["--code", "246810"]);
    await signIn(page);
    await page.waitForSelector("#f-code:not([hidden])", { timeout: LIMIT });
    await page.fill("#f-code [name=code]", "1");
    await page.click("#f-code button.quiet");
    await page.waitForSelector("#f-login:not([hidden])", { timeout: LIMIT });
    assert.equal(await page.inputValue("#f-code [name=code]"), "");
    assert.equal(await page.evaluate(() => document.activeElement.name), "email");
  },

  async "the linked view follows the connection by itself"() {
    const { page, fake, dataDir } = await setUp();
    await signIn(page);
    await expectLinked(page, "Test Clinic");
    await page.evaluate(() => { window.notReloaded = true; });
    // The stand-in goes away: the page shows the lost connection without being reloaded.
    const port = fake.port;
    await fake.stop("SIGTERM");
    await page.waitForFunction(() => /state (offline|connecting)/.test(document.querySelector('[data-f="state"]').className),
      null, { timeout: LIMIT });
    await page.waitForFunction(() => document.querySelector('[data-f="state_text"]').textContent.startsWith("Not connected since"),
      null, { timeout: LIMIT });
    await page.screenshot({ path: path.join(outDir, "offline.png") });
    // It comes back on the same port with the link the server holds.
    const token = JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8")).link_token;
    const back = await startFake(["--token", token], port);
    later(() => back.stop("SIGTERM"));
    await waitText(page, '[data-f="state_text"]', "Connected since");
    assert.equal(await page.getAttribute('[data-f="state"]', "class"), "state connected");
    assert.equal(await page.evaluate(() => window.notReloaded), true);
  },

  async "unlinked by the web application: when, and that the records were kept"() {
    const { page, fake, dataDir } = await setUp();
    await signIn(page);
    await expectLinked(page, "Test Clinic");
    fake.proc.stdin.write('{"id":1,"op":"unlink","wipe":false}\n');
    await waitText(page, '[data-f="unlinked"]', "Velnor unlinked this computer at ");
    assert.equal(await page.getAttribute("body", "data-linked"), "false");
    assert.match(await page.textContent('[data-f="unlinked"]'),
      new RegExp(`^Velnor unlinked this computer at \\d{1,2}:\\d\\d [ap]m\\. Its records were kept: they are in ${dataDir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\.$`));
    assert.deepEqual(await visibleForm(page), ["f-login"]);
    await page.screenshot({ path: path.join(outDir, "unlinked.png") });
  },

  async "a page left open says when the server stops answering, and comes back"() {
    const { page, server, dataDir, fake } = await setUp();
    await signIn(page);
    await expectLinked(page, "Test Clinic");
    await page.evaluate(() => { window.notReloaded = true; });
    const port = server.port;
    assert.equal((await server.stop()).code, 0, server.out);
    await waitText(page, "[data-down]", "The Velnor Server on this computer isn't answering (since ");
    assert.match(await page.textContent("[data-down]"), /\(since \d{1,2}:\d\d [ap]m\)\.$/);
    assert.equal(await page.isVisible('[data-f="state"]'), false, "the stale connection line is gone");
    await page.screenshot({ path: path.join(outDir, "server-stopped.png") });
    const again = await startServer(dataDir, fake.port, port);
    later(() => again.stop());
    await waitText(page, '[data-f="state_text"]', "Connected since");
    assert.equal(await page.isVisible("[data-down]"), false);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
  },

  async "a page from before a restart asks to be reloaded"() {
    const { page, server, dataDir, fake } = await setUp();
    const port = server.port;
    assert.equal((await server.stop()).code, 0, server.out);
    await signIn(page);
    await waitText(page, "#f-login .error", "The Velnor Server on this computer isn't answering.");
    assert.equal(await page.isDisabled("#f-login button[type=submit]"), false);
    const again = await startServer(dataDir, fake.port, port);
    later(() => again.stop());
    await signIn(page);
    await waitText(page, "#f-login .error", "Reload this page and try again.");
    await page.reload();
    await signIn(page);
    await expectLinked(page, "Test Clinic");
  },

  async "below 480 px the rows stack"() {
    const { page } = await setUp();
    const box = async () => {
      const label = await page.locator(".row .label").first().boundingBox();
      const value = await page.locator(".row .value").first().boundingBox();
      return { label, value };
    };
    let b = await box();
    assert.ok(Math.abs(b.label.y - b.value.y) < 2, "side by side on a wide screen");
    assert.ok(b.label.x + b.label.width <= b.value.x);
    await page.setViewportSize({ width: 400, height: 800 });
    await page.waitForFunction(() => {
      const l = document.querySelector(".row .label").getBoundingClientRect();
      const v = document.querySelector(".row .value").getBoundingClientRect();
      return l.bottom <= v.top;
    }, null, { timeout: LIMIT });
    b = await box();
    assert.ok(b.label.y + b.label.height <= b.value.y, "the label above its value");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `no sideways scrolling (${overflow} px)`);
    await page.screenshot({ path: path.join(outDir, "narrow.png"), fullPage: true });
  },
};

const only = process.env.VELNOR_BROWSER_ONLY;
let passed = 0;
let failed = 0;
for (const [name, run] of Object.entries(cases)) {
  if (only && !name.includes(only)) continue;
  try {
    await run();
    while (cleanups.length) await cleanups.pop()();
    console.log(`ok - ${name}`);
    passed++;
  } catch (e) {
    console.log(`not ok - ${name}\n${e.stack || e}`);
    failed++;
    while (cleanups.length) {
      try { await cleanups.pop()(); } catch { /* already failed */ }
    }
  }
}
await browser.close();
fs.rmSync(userDataDir, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
