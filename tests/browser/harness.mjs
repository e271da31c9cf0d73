// Page-test harness: the real server on a free loopback port with a temporary shared folder,
// and Debian's chromium driven headless through playwright-core (which never fetches a browser).
//
//   const server = await startServer({files: {"a.txt": "hello", "sub/": null}, args: ["-ro"]});
//   const browser = await launchBrowser();
//   const page = await openPage(browser, server.url("/"), {viewport: {width: 800, height: 600}});
//   ... page.errors, page.consoleErrors, page.requests ...
//   await browser.close(); await server.close();
import {spawn} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {fileURLToPath} from "node:url";
import {chromium} from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, "../..");
export const BIN = process.env.TARNU_BIN || path.join(REPO, "build", "tarnu");

export function chromiumPath() {
  return process.env.CHROMIUM || "/usr/bin/chromium";
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function answers(port) {
  return new Promise(resolve => {
    const socket = net.connect(port, "127.0.0.1", () => {
      socket.end();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
}

/// Builds the folder tree described by an object below root: "name": content (a string or a Buffer)
/// writes a file, "name/": null makes an empty folder; parents are created as needed.
export function writeTree(root, files) {
  for (const [name, content] of Object.entries(files)) {
    const full = path.join(root, name);
    if (name.endsWith("/") || content === null) {
      fs.mkdirSync(full, {recursive: true});
      continue;
    }
    fs.mkdirSync(path.dirname(full), {recursive: true});
    fs.writeFileSync(full, content);
  }
}

export class Server {
  /// files: what the shared folder holds; args: extra options, placed before the folder;
  /// prefix: the URL prefix (given as -prefix).
  constructor({files = {}, args = [], prefix = null} = {}) {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tarnu-page-"));
    this.root = path.join(this.tmp, "share");
    fs.mkdirSync(this.root);
    writeTree(this.root, files);
    this.args = [...(prefix ? ["-prefix", prefix] : []), ...args];
    this.prefix = prefix || "/";
    this.stderr = "";
  }

  /// Starts the binary and polls until it accepts connections (10 s at most; fails at once if
  /// the process exits).
  async start() {
    this.port = await freePort();
    this.child = spawn(BIN, ["-p", String(this.port), ...this.args, this.root],
                       {stdio: ["ignore", "ignore", "pipe"]});
    this.child.stderr.on("data", chunk => {
      this.stderr += chunk;
    });
    const spawned = new Promise((resolve, reject) => {
      this.child.once("spawn", resolve);
      this.child.once("error", reject);
    });
    await spawned;
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      if (this.child.exitCode !== null) {
        throw new Error(`server exited with ${this.child.exitCode}: ${this.stderr}`);
      }
      if (await answers(this.port)) {
        return this;
      }
      await new Promise(resolve => setTimeout(resolve, 25));
    }
    throw new Error("server did not answer within 10 s");
  }

  /// Stops the process: SIGTERM, then SIGKILL after 5 s.
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) {
      return;
    }
    const exited = new Promise(resolve => this.child.once("exit", resolve));
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }

  /// Stops the process and removes the temporary folder.
  async close() {
    await this.stop();
    fs.rmSync(this.tmp, {recursive: true, force: true});
  }

  url(p = "/") {
    return `http://127.0.0.1:${this.port}${p}`;
  }

  log() {
    return this.stderr;
  }
}

export async function startServer(options) {
  return new Server(options).start();
}

/// Launches headless chromium; `args` are more command-line switches.
export async function launchBrowser({args = []} = {}) {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run",
           "--autoplay-policy=no-user-gesture-required", ...args],
  });
}

/// Resolves once the page has run every task queued so far and drawn two frames: whatever the
/// page set going at start-up or on the last input, synchronously or one step later (a request,
/// a script error, a navigation), has happened by then.
export async function pageSettled(page) {
  await page.evaluate(() => new Promise(resolve =>
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)))));
}

/// Records, in the page, the address of every fetch the page script starts from now on:
/// `await fetchesSince(page)` returns them.
export async function recordFetches(page) {
  await page.evaluate(() => {
    window.fetchesSeen = [];
    const send = window.fetch;
    window.fetch = (...args) => {
      window.fetchesSeen.push(String(args[0]));
      return send.apply(window, args);
    };
  });
}

export function fetchesSince(page) {
  return page.evaluate(() => window.fetchesSeen);
}

/// True once the page script is part of the document (web/js holds at least one file).
export function pageHasScript() {
  const dir = path.join(REPO, "web", "js");
  return fs.existsSync(dir) && fs.readdirSync(dir).some(name => name.endsWith(".js"));
}

/// Opens url in a fresh browser context and waits for the load event (and, when the page
/// script exists, for the names the markup calls). The page records what goes wrong:
/// page.errors (uncaught exceptions), page.consoleErrors (console messages of type error) and
/// page.requests (the address of every request the page made, data: URLs excluded).
/// httpCredentials ({username, password}) answers the server's sign-in requests.
export async function openPage(browser, url, {viewport = {width: 1200, height: 800}, init,
                                              waitForScript = pageHasScript(),
                                              httpCredentials} = {}) {
  const context = await browser.newContext({viewport, acceptDownloads: true, httpCredentials});
  const page = await context.newPage();
  page.errors = [];
  page.consoleErrors = [];
  page.requests = [];
  page.on("pageerror", error => page.errors.push(error));
  page.on("console", message => {
    if (message.type() === "error") {
      page.consoleErrors.push(message.text());
    }
  });
  page.on("request", request => {
    if (!request.url().startsWith("data:")) {
      page.requests.push(request.url());
    }
  });
  if (init) {
    await page.addInitScript(init);
  }
  await page.goto(url, {waitUntil: "load"});
  if (waitForScript) {
    await page.waitForFunction(() => typeof window.setCursorTo === "function");
  }
  return page;
}
