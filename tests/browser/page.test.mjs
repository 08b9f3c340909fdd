// The local page in a real Chromium, as a person uses it: the real velnor-server and the stand-in
// web application (velnor-fakeapp) run as processes on loopback, and playwright-core drives the
// Chromium found on PATH (or in VELNOR_CHROMIUM). Every state the cases reach is checked with
// axe-core, which must find nothing, and photographed.
//   node page.test.mjs --server BIN --fakeapp BIN --out DIR
// Screenshots go to DIR, one per state (docs/screenshots holds a set made so). Prints one line per
// case and "N passed, M failed"; exits 1 on a failure.
import { AsyncLocalStorage } from "node:async_hooks";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const LIMIT = 30000; // a generous upper bound for anything to show up
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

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

async function startServer(dataDir, fakePort, port = 0, serverUrl = `http://127.0.0.1:${fakePort}`) {
  const server = new Child(serverBin, ["run", "--data", dataDir, "--port", String(port), "--server", serverUrl]);
  const m = await server.waitFor(/ page at http:\/\/127\.0\.0\.1:(\d+)\n/);
  server.port = Number(m[1]);
  server.url = `http://127.0.0.1:${server.port}/`;
  return server;
}

// A Chromium of its own, with its own profile folder; close() ends it and removes the folder.
async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "velnor-chromium-"));
  const browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findChromium(),
    headless: true,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    viewport: { width: 720, height: 800 },
  });
  return { browser, close: async () => {
    await browser.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  } };
}

// The case being run: its browser and its clean-ups, which run last first when it ends. Cases
// run a few at once (most of a case is waiting on the server's and the stand-in's time limits),
// each in a browser of its own, so each case's page is the one in front, as a person's is.
const running = new AsyncLocalStorage();
function later(fn) { running.getStore().cleanups.push(fn); }
async function cleanUp() {
  const { cleanups } = running.getStore();
  while (cleanups.length) await cleanups.pop()();
}

// The config.json members the stand-in prints for linking a server to it by hand.
function linkMembers(fake) {
  const member = (name) => fake.out.match(new RegExp(`"${name}": "([^"]*)"`))[1];
  return { server: member("server"), link_token: member("link_token"), connect: member("connect") };
}

// One fresh data folder, stand-in and server per case; `linked` writes config.json's link to the
// stand-in (with `token` in place of the one it demands, and `members` besides) before the server
// starts. `serverUrl` is the address the server is given, from the stand-in's port; `before`
// runs on the data folder before the server starts.
async function setUp(fakeArgs = [], { linked = false, token, members = {}, serverUrl, before } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "velnor-page-"));
  const fake = await startFake(fakeArgs);
  if (linked) {
    const link = linkMembers(fake);
    if (token) link.link_token = token;
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({ ...link, clinic_name: "Test Clinic",
      linked_at: new Date(Date.now() - 3600 * 1000).toISOString().replace(/\.\d+Z$/, "Z"), ...members }, null, 2) + "\n");
  }
  if (before) await before(dataDir);
  const server = await startServer(dataDir, fake.port, 0, serverUrl ? serverUrl(fake.port) : undefined);
  const page = await running.getStore().browser.newPage();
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
    writable(path.join(dataDir, "records.db"));
    fs.rmSync(dataDir, { recursive: true, force: true });
    assert.deepEqual(problems, []);
  });
  await page.goto(server.url);
  return { dataDir, fake, server, page };
}

// A file that can be read and not written, whoever this runs as: root writes a 0444 file all the
// same, so under root it is made immutable instead (the file system's own flag, which root obeys).
const asRoot = process.getuid && process.getuid() === 0;
function readOnly(file) {
  if (asRoot) execFileSync("chattr", ["+i", file]);
  else fs.chmodSync(file, 0o444);
}
function writable(file) {
  if (!fs.existsSync(file)) return;
  if (asRoot) execFileSync("chattr", ["-i", file]);
  else fs.chmodSync(file, 0o600);
}

// A data folder with a records.db of its own, made by a server run that has ended.
async function withRecords(dataDir) {
  const first = await startServer(dataDir, 1);
  assert.equal((await first.stop()).code, 0, first.out);
}

async function waitText(page, selector, text, limit = LIMIT) {
  await page.waitForFunction(([s, t]) => {
    const el = document.querySelector(s);
    return el && el.textContent.includes(t) && el.checkVisibility();
  }, [selector, text], { timeout: limit });
}

// The states the cases reach, each checked and photographed once by look().
const states = new Set();

// axe-core finds nothing on the page as it is now; then its picture goes into the folder.
async function look(page, name) {
  // Evaluated through the browser's devtools interface, so the page's own policy needn't allow it.
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const found = result.violations.map((v) => `${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  assert.deepEqual(found, [], `axe-core on "${name}"`);
  await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });
  states.add(name);
}

// The page shows `status.json` answers of the test's own from now on, the server's with `change` applied.
async function answerStatus(page, change) {
  await page.unroute("**/status.json");
  await page.route("**/status.json", async (route) => {
    const real = await route.fetch();
    route.fulfill({ response: real, json: change(await real.json()) });
  });
}

function reEscape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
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
  assert.equal(await page.isVisible("#link"), false, "the sign-in is out of sight until asked for");
  assert.equal(await page.isVisible("[data-relink]"), true);
}

const cases = {
  async "sign in without a code"() {
    const { page } = await setUp();
    assert.deepEqual(await visibleForm(page), ["f-login"]);
    assert.equal(await page.textContent("h1"), "Velnor Clinic Server");
    await look(page, "not-linked");
    // By keyboard, the dark button shows a ring of its own colour around it.
    await page.focus("#f-login [name=password]");
    await page.keyboard.press("Tab");
    assert.deepEqual(await page.evaluate(() => {
      const b = document.activeElement;
      const st = getComputedStyle(b);
      return [b.type, st.outlineStyle, st.outlineWidth, st.outlineColor, st.outlineOffset];
    }), ["submit", "solid", "3px", "rgb(154, 91, 11)", "2px"]);
    await page.click("#f-login button[type=submit]");
    await waitText(page, "#f-login .error", "Enter your email and password.");
    // The error is tied to the fields it is about, and the first of them has the focus.
    assert.equal(await page.getAttribute("#f-login [name=email]", "aria-invalid"), "true");
    assert.equal(await page.getAttribute("#f-login [name=email]", "aria-describedby"), "e-login");
    assert.equal(await page.evaluate(() => document.activeElement.name), "email");
    await look(page, "sign-in-fields-missing");
    await signIn(page, "admin@clinic.example", "wrong password");
    await page.waitForFunction(() => {
      const e = document.querySelector("#f-login .error");
      return !e.hidden && e.textContent !== "" && e.textContent !== "Enter your email and password.";
    }, null, { timeout: LIMIT });
    assert.deepEqual(await visibleForm(page), ["f-login"]);
    assert.equal(await page.getAttribute("#f-login [name=password]", "aria-invalid"), "true");
    await look(page, "sign-in-refused");
    await signIn(page);
    await expectLinked(page, "Test Clinic");
    assert.equal(await page.getAttribute("#f-login [name=email]", "aria-invalid").catch(() => null), null);
    await look(page, "connected");
  },

  async "sign in with a code, a wrong one first"() {
    const { page } = await setUp(["--code", "246810"]);
    await signIn(page);
    await page.waitForSelector("#f-code:not([hidden])", { timeout: LIMIT });
    assert.deepEqual(await visibleForm(page), ["f-code"]);
    assert.equal(await page.evaluate(() => document.activeElement.name), "code");
    await look(page, "code");
    await page.click("#f-code button[type=submit]");
    await waitText(page, "#f-code .error", "Enter the code.");
    assert.equal(await page.getAttribute("#f-code [name=code]", "aria-describedby"), "e-code");
    await page.fill("#f-code [name=code]", "111111");
    await page.click("#f-code button[type=submit]");
    await page.waitForFunction(() => {
      const e = document.querySelector("#f-code .error");
      return !e.hidden && e.textContent !== "" && e.textContent !== "Enter the code.";
    }, null, { timeout: LIMIT });
    assert.deepEqual(await visibleForm(page), ["f-code"]);
    assert.equal(await page.getAttribute("#f-code [name=code]", "aria-invalid"), "true");
    // The wrong code is selected in the box that keeps the focus: the next one is typed over it.
    assert.deepEqual(await page.evaluate(() => {
      const el = document.activeElement;
      return [el.name, el.selectionStart, el.selectionEnd, el.value.length];
    }), ["code", 0, 6, 6]);
    await look(page, "code-refused");
    await page.keyboard.type("246810");
    assert.equal(await page.inputValue("#f-code [name=code]"), "246810");
    await page.keyboard.press("Enter");
    await expectLinked(page, "Test Clinic");
  },

  async "replace another computer"() {
    const { page } = await setUp(["--linked-to", "FRONT-DESK"]);
    await signIn(page);
    await page.waitForSelector("#f-replace:not([hidden])", { timeout: LIMIT });
    assert.equal(await page.textContent("[data-linked-to]"), "FRONT-DESK");
    await look(page, "replace");
    await page.click("#f-replace button[type=submit]");
    await expectLinked(page, "Test Clinic");
  },

  async "a sign-in that waits says so and can be cancelled"() {
    const { page } = await setUp(["--slow-sign-in"]);
    await signIn(page);
    await waitText(page, "#f-login .waiting", "Signing in\u2026");
    assert.equal(await page.isDisabled("#f-login button[type=submit]"), true);
    assert.equal(await page.isVisible("#f-login [data-cancel]"), true);
    await look(page, "signing-in");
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
    await waitText(page, '[data-f="problem"]', "Can't reach Velnor. Check this computer's internet connection.");
    await look(page, "not-connected-unreachable");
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
    await look(page, "unlinked");
  },

  async "a page left open says when the server stops answering, and comes back"() {
    const { page, server, dataDir, fake } = await setUp();
    await signIn(page);
    await expectLinked(page, "Test Clinic");
    await page.evaluate(() => { window.notReloaded = true; });
    const port = server.port;
    assert.equal((await server.stop()).code, 0, server.out);
    await waitText(page, "[data-down]", "The Velnor Server on this computer isn't answering (since ");
    // With how to start it again on this computer.
    assert.match(await page.textContent("[data-down]"), new RegExp(
      `\\(since \\d{1,2}:\\d\\d [ap]m\\)\\. To start it again, run velnor-server run --data "${reEscape(dataDir)}" on this computer\\.$`));
    assert.equal(await page.isVisible('[data-f="state"]'), false, "the stale connection line is gone");
    assert.equal(await page.isVisible('[data-f="db_size"]'), false, "and the stale rows");
    assert.equal(await page.isVisible('[data-f="backups"]'), false);
    assert.equal(await page.isDisabled("[data-relink]"), true, "nothing can be sent meanwhile");
    assert.equal(await page.getAttribute("[data-down] >> xpath=..", "aria-live"), "polite");
    await look(page, "server-stopped");
    const again = await startServer(dataDir, fake.port, port);
    later(() => again.stop());
    await waitText(page, '[data-f="state_text"]', "Connected since");
    assert.equal(await page.isVisible("[data-down]"), false);
    assert.equal(await page.isVisible('[data-f="db_size"]'), true);
    assert.equal(await page.isDisabled("[data-relink]"), false);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
  },

  async "a page from before a restart takes the new token by itself"() {
    const { page, server, dataDir, fake } = await setUp();
    const port = server.port;
    assert.equal((await server.stop()).code, 0, server.out);
    await waitText(page, "[data-down]", "The Velnor Server on this computer isn't answering (since ");
    assert.equal(await page.isDisabled("#f-login button[type=submit]"), true);
    assert.equal(await page.isDisabled("#f-login [name=email]"), true);
    const again = await startServer(dataDir, fake.port, port);
    later(() => again.stop());
    await page.waitForFunction(() => document.querySelector("[data-down]").hidden, null, { timeout: LIMIT });
    assert.equal(await page.isDisabled("#f-login button[type=submit]"), false);
    // The restarted server has a token of its own: the page takes it and the sign-in goes through.
    await signIn(page);
    await expectLinked(page, "Test Clinic");
  },

  async "each failed sign-in says its cause as the connection line does, and is logged"() {
    const sentences = {
      certificate: "Velnor's certificate can't be trusted. Check this computer's date and time.",
      unreachable: "Can't reach Velnor. Check this computer's internet connection.",
      trouble: "Velnor had a problem; try again in a few minutes.",
      refusal: "Too many sign-ins from this computer; wait a minute.",
    };
    const tries = [
      // The stand-in's certificate comes from an authority the server was not told to trust.
      { name: "certificate", fake: ["--tls"], url: (p) => `https://localhost:${p}`, logged: /sign-in failed at the password step: certificate: / },
      // Nothing listens at the address.
      { name: "unreachable", fake: [], url: () => "http://127.0.0.1:1", logged: /sign-in failed at the password step: unreachable: / },
      { name: "trouble", fake: ["--sign-in-answer", "503:Service Unavailable"], logged: /sign-in failed at the password step: HTTP 503: Service Unavailable\n/ },
      { name: "refusal", fake: ["--sign-in-answer", `429:${sentences.refusal}`], logged: /sign-in failed at the password step: HTTP 429: / },
    ];
    for (const t of tries) {
      const { page, server } = await setUp(t.fake, { serverUrl: t.url });
      await signIn(page);
      await waitText(page, "#f-login .error", sentences[t.name]);
      assert.equal(await page.textContent("#f-login .error"), sentences[t.name]);
      await look(page, `sign-in-${t.name}`);
      await server.waitFor(t.logged);
      assert.doesNotMatch(server.out, /correct horse/, "never the password");
      // A new sign-in starts without the last one's error.
      await page.route("**/api/login", () => {});  // held: the new try stays under way
      await signIn(page);
      await waitText(page, "#f-login .waiting", "Signing in\u2026");
      assert.equal(await page.isHidden("#f-login .error"), true);
      await page.unroute("**/api/login");
      await cleanUp();
    }
  },

  async "a sign-in that Velnor never answers ends with no answer in time"() {
    const { page, server } = await setUp(["--slow-sign-in"]);
    await signIn(page);
    // The server's own limit on a request to Velnor is half a minute.
    await waitText(page, "#f-login .error", "Velnor didn't answer in time. Check this computer's internet connection.",
      LIMIT + 15000);
    await look(page, "sign-in-timeout");
    await server.waitFor(/sign-in failed at the password step: timeout: POST http:\/\/127\.0\.0\.1:\d+\/api\/auth\/login timed out after 30s\n/);
  },

  async "a refused link offers to link this computer again"() {
    const { page, dataDir } = await setUp(["--handshake", "401"], { linked: true });
    await waitText(page, '[data-f="problem"]', "Velnor refused this computer's link. Link this computer again.");
    await page.waitForSelector("[data-relink-again]:not([hidden])", { timeout: LIMIT });
    assert.equal(await page.textContent("[data-relink-again]"), "Link this computer again");
    await look(page, "link-again-offered");
    const before = JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8"));
    await page.click("[data-relink-again]");
    await page.waitForSelector("#link:not([hidden])", { timeout: LIMIT });
    assert.equal(await page.textContent('#f-login [data-lead="again"]'),
      "Sign in with your clinic admin account to link this computer to Test Clinic again. Its records stay where they are.");
    assert.equal(await page.isVisible('#f-login [data-lead="other"]'), false);
    assert.equal(await page.evaluate(() => document.activeElement.name), "email");
    await look(page, "link-this-computer-again");
    await page.evaluate(() => { window.notReloaded = true; });
    await signIn(page);
    // Done: the page reloads linked.
    await page.waitForFunction(() => !window.notReloaded && document.getElementById("link").hidden, null,
      { timeout: LIMIT });
    const after = JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8"));
    assert.notEqual(after.link_token, before.link_token, "a new link");
    assert.equal(after.previous_records, undefined, "the same clinic: nothing moved");
  },

  async "after linking to another clinic the page says where the last one's records went"() {
    // Linked to a clinic c-0 whose records are here; the stand-in's account is clinic c-1's.
    const { page, dataDir } = await setUp([], { linked: true, members: { clinic_id: "c-0", db_clinic_id: "c-0" } });
    await waitText(page, '[data-f="state_text"]', "Connected since");
    await page.click("[data-relink]");
    await signIn(page);
    await waitText(page, '[data-f="previous_records"]', "The records of the clinic this computer was linked to before were moved to ");
    const moved = JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8")).previous_records;
    assert.equal(path.dirname(moved), path.join(dataDir, "previous"));
    assert.ok(fs.existsSync(moved));
    assert.equal(await page.textContent('[data-f="previous_records"]'),
      `The records of the clinic this computer was linked to before were moved to ${moved}.`);
    const status = execFileSync(serverBin, ["status", "--data", dataDir, "--port",
      new URL(page.url()).port], { encoding: "utf8" });
    assert.match(status, new RegExp(`\n {14}The records of the clinic this computer was linked to before were moved to ${reEscape(moved)}\\.\n`));
    await look(page, "records-moved-to-previous");
  },

  async "records that can't be written are the page's first line"() {
    const { page, dataDir } = await setUp([], {
      before: async (dir) => {
        await withRecords(dir);
        readOnly(path.join(dir, "records.db"));
      },
    });
    const db = path.join(dataDir, "records.db");
    await waitText(page, '[data-f="records_error"]', "The clinic's records can't be saved: ");
    assert.equal(await page.textContent('[data-f="records_error"]'),
      `The clinic's records can't be saved: attempt to write a readonly database (${db}). ` +
      "Make the file writable for the user this server runs as. This server tries again by itself.");
    assert.deepEqual(await page.evaluate(() => {
      const first = document.querySelector("main > h1").nextElementSibling;
      return [first.getAttribute("data-f"), first.hidden, first.querySelector("p:not([hidden])").getAttribute("data-f")];
    }), ["alerts", false, "records_error"], "first below the heading");
    await look(page, "records-read-only");
    // Mended: the server finds it by itself within its next look (30 s) and the line goes.
    writable(db);
    await page.waitForFunction(() => document.querySelector('[data-f="records_error"]').hidden, null,
      { timeout: LIMIT + 15000 });
  },

  async "a refused link, drawn by the server, says to link again"() {
    const { page } = await setUp(["--handshake", "401"], { linked: true });
    await waitText(page, '[data-f="problem"]', "Velnor refused this computer's link. Link this computer again.");
    // The first draw came from the server; reloaded after the grace of "Connecting…", it is the template's.
    await page.waitForFunction(() => document.querySelector('[data-f="state"]').className === "state offline",
      null, { timeout: LIMIT });
    await page.reload();
    await waitText(page, '[data-f="problem"]', "Velnor refused this computer's link. Link this computer again.");
    assert.match(await page.textContent('[data-f="last_error_at"]'), /^The last attempt failed at \d{1,2}:\d\d [ap]m\.$/);
    await look(page, "not-connected-link-refused");
  },

  async "Velnor's trouble and an untrusted certificate"() {
    const trouble = await setUp(["--handshake", "503"], { linked: true });
    await waitText(trouble.page, '[data-f="problem"]', "Velnor had a problem. This server tries again by itself.");
    await look(trouble.page, "not-connected-app-trouble");
    // The stand-in's certificate comes from an authority the server was not told to trust.
    const tls = await setUp(["--tls"], { linked: true });
    await waitText(tls.page, '[data-f="problem"]',
      "Velnor's certificate can't be trusted. Check this computer's date and time.");
    await look(tls.page, "not-connected-certificate");
  },

  async "every other cause of not being connected has its sentence"() {
    const { page } = await setUp();
    await signIn(page);
    await expectLinked(page, "Test Clinic");
    const causes = {
      not_found: "Velnor's address can't be found. Check this computer's internet connection.",
      timeout: "Velnor didn't answer in time. Check this computer's internet connection.",
      no_network: "This computer has no network connection. Check its network cable or Wi-Fi.",
      takeover: "Another computer is using this link. This server tries again in a minute.",
      lost: "The connection to Velnor was lost. This server tries again by itself.",
      no_welcome: "Velnor answered but hasn't let this server in yet. This server keeps trying.",
      unsafe_address: "The saved connection address isn't Velnor's own. Link this computer again.",
      waiting: "Velnor hasn't answered yet. This server keeps trying.",
    };
    for (const [cause, sentence] of Object.entries(causes)) {
      await answerStatus(page, (st) => ({ ...st, state: "offline", state_text: `Not connected since ${st.since}`,
        problem: cause === "takeover" ? "Another computer is using this link." : "", problem_code: cause,
        last_error_at: st.since }));
      await waitText(page, '[data-f="problem"]', sentence);
      await look(page, `not-connected-${cause.replace(/_/g, "-")}`);
    }
    // A cause this page doesn't know yet shows the problem's own text.
    await answerStatus(page, (st) => ({ ...st, state: "offline", problem: "Something new.", problem_code: "later" }));
    await waitText(page, '[data-f="problem"]', "Something new.");
    await page.unroute("**/status.json");
  },

  async "a linked page links to another clinic with the same sign-in"() {
    const { page, dataDir } = await setUp();
    await signIn(page);
    await expectLinked(page, "Test Clinic");
    const before = JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8"));
    await page.click("[data-relink]");
    await page.waitForSelector("#link:not([hidden])", { timeout: LIMIT });
    assert.deepEqual(await visibleForm(page), ["f-login"]);
    assert.equal(await page.evaluate(() => document.activeElement.name), "email");
    assert.match(await page.textContent("#f-login"), /Its link to Test Clinic then ends; if that is another clinic, the records kept here now are moved aside/);
    await look(page, "link-to-another-clinic");
    // Cancel puts the page back as it was.
    await page.click("#f-login [data-cancel]");
    await page.waitForSelector("#link", { state: "hidden", timeout: LIMIT });
    assert.equal(await page.isVisible("[data-relink]"), true);
    // Through to the end, by the replace step (Velnor has the clinic linked to this very computer):
    // the page reloads linked, with a link made anew.
    await page.click("[data-relink]");
    await signIn(page);
    await page.waitForSelector("#f-replace:not([hidden])", { timeout: LIMIT });
    await page.evaluate(() => { window.notReloaded = true; });
    await page.click("#f-replace button[type=submit]");
    await page.waitForFunction(() => !window.notReloaded, null, { timeout: LIMIT });
    await expectLinked(page, "Test Clinic");
    const after = JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8"));
    assert.notEqual(after.link_token, before.link_token);
    assert.equal(after.db_clinic_id, before.db_clinic_id, "the same clinic: its records stay in place");
  },

  async "a settings file that can't be read"() {
    const { page, dataDir } = await setUp();
    assert.deepEqual(await visibleForm(page), ["f-login"]);
    // Notepad saved it half-edited: the page says so by itself, and what to do.
    const file = path.join(dataDir, "config.json");
    const broken = '{\n  "link_token": "lt"\n  "connect": "wss://x/ws"\n}\n';
    fs.writeFileSync(file, broken);
    await waitText(page, '[data-f="config_error"]',
      `The settings file can't be read: syntax error at line 3, column 3 (${file}). Open ${file} in a text editor ` +
      "and correct line 3, or run velnor-server unlink and link again.");
    assert.equal(await page.locator("text=Not linked to a clinic.").count(), 0);
    // Not linked in memory: the sign-in is below it, and says what becomes of the file.
    assert.deepEqual(await visibleForm(page), ["f-login"]);
    assert.match(await page.textContent("#f-login"), /keeps that file beside the new one, as config\.json\.unreadable/);
    await look(page, "settings-unreadable");
    // Gone again: the page is as before.
    fs.rmSync(file);
    await page.waitForSelector('[data-f="config_error"]', { state: "hidden", timeout: LIMIT });
    await page.waitForSelector("text=Not linked to a clinic.", { timeout: LIMIT });
    // Broken once more, and linked through the sign-in: the file is kept beside.
    fs.writeFileSync(file, broken);
    await waitText(page, '[data-f="config_error"]', "The settings file can't be read: ");
    await signIn(page);
    await expectLinked(page, "Test Clinic");
    assert.equal(fs.readFileSync(file + ".unreadable", "utf8"), broken);
    assert.equal(await page.isHidden('[data-f="config_error"]'), true);
  },

  async "failed backups and damaged records come first"() {
    const { page } = await setUp([], { linked: true });
    await expectLinked(page, "Test Clinic");
    assert.equal(await page.isHidden('[data-f="alerts"]'), true);
    const damaged = "The clinic's records on this computer are damaged: records.db failed its check (Tree 2 page 2: " +
      "btreeInitPage() returns error code 11). Stop using Velnor on this computer: there is no backup on it to bring back.";
    await answerStatus(page, (st) => ({ ...st, records_damage: damaged,
      backup_error: "records.db is damaged (its check found: Tree 2 page 2: btreeInitPage() returns error code 11); " +
        "the backup made from it was removed", backup_error_at: "2:07 am",
      copy_folder: "/mnt/share", copy_state: "failed", copy_error: "disk full", copy_error_at: "2:08 am" }));
    await waitText(page, '[data-f="records_damage"]', damaged);
    await waitText(page, '[data-f="backup_alert"]', "Last backup failed: records.db is damaged (its check found: " +
      "Tree 2 page 2: btreeInitPage() returns error code 11); the backup made from it was removed. It failed at 2:07 am.");
    await waitText(page, '[data-f="copy_alert"]', "Last copy to /mnt/share failed: disk full, at 2:08 am.");
    assert.equal(await page.evaluate(() => document.querySelector("main > section").getAttribute("data-f")), "alerts",
      "the first panel");
    assert.equal(await page.isHidden('[data-f="copy_folder"]'), true, "no \"Copied to\" after a failed copy");
    await look(page, "backups-failed");
    await answerStatus(page, (st) => ({ ...st, copy_folder: "/mnt/share", copy_state: "copied" }));
    await waitText(page, '[data-f="copy_folder"]', "Copied to /mnt/share too");
    await page.waitForSelector('[data-f="alerts"]', { state: "hidden", timeout: LIMIT });
    await answerStatus(page, (st) => ({ ...st, copy_folder: "/mnt/share", copy_state: "none_yet" }));
    await waitText(page, '[data-f="copy_folder"]', "Each backup is copied to /mnt/share too; none has been yet.");
    await page.unroute("**/status.json");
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
    await look(page, "narrow");
  },
};

// Every state the page can be in, as the cases name them: a case that stops reaching one fails.
const everyState = ["not-linked", "sign-in-fields-missing", "sign-in-refused", "code", "code-refused", "replace",
  "signing-in", "connected", "not-connected-unreachable", "not-connected-link-refused", "not-connected-app-trouble",
  "not-connected-certificate", "not-connected-not-found", "not-connected-timeout", "not-connected-no-network",
  "not-connected-takeover", "not-connected-lost", "not-connected-no-welcome", "not-connected-unsafe-address",
  "not-connected-waiting", "server-stopped", "unlinked", "link-to-another-clinic", "settings-unreadable", "backups-failed",
  "narrow", "sign-in-certificate", "sign-in-unreachable", "sign-in-trouble", "sign-in-refusal", "sign-in-timeout",
  "link-again-offered", "link-this-computer-again", "records-moved-to-previous", "records-read-only"];

const only = process.env.VELNOR_BROWSER_ONLY;
let passed = 0;
let failed = 0;
// Each of a fixed number of browsers takes the next case when its last one has ended; a case's
// line is printed when it ends.
const queue = Object.entries(cases).filter(([name]) => !only || name.includes(only));
async function runCases() {
  const { browser, close } = await launchBrowser();
  try {
    for (let next = queue.shift(); next; next = queue.shift()) {
      const [name, run] = next;
      await running.run({ browser, cleanups: [] }, async () => {
        try {
          await run();
          await cleanUp();
          console.log(`ok - ${name}`);
          passed++;
        } catch (e) {
          console.log(`not ok - ${name}\n${e.stack || e}`);
          failed++;
          const { cleanups } = running.getStore();
          while (cleanups.length) {
            try { await cleanups.pop()(); } catch { /* already failed */ }
          }
        }
      });
    }
  } finally {
    await close();
  }
}
await Promise.all(Array.from({ length: 4 }, runCases));
if (!only) {
  const missed = everyState.filter((st) => !states.has(st));
  if (missed.length) {
    console.log(`not ok - every state was checked\nnot reached: ${missed.join(", ")}`);
    failed++;
  } else {
    console.log(`ok - every state was checked (${states.size})`);
    passed++;
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
