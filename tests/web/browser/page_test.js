// The web-gui page in Debian's chromium, driven by playwright-core: ziruzed runs the counter bundle, the
// page draws its form, a click runs the slot and patches the page, a tampered Slider is refused with
// "form.error" and the page draws the application's state again, a reload finds the application as it
// was, a page of another origin is refused its socket, Shutdown gets "shutdown-ack" and exit status 0,
// and in a second run closing the page ends the application after the grace period. No page may report
// a content security policy violation or a console error. Then the gallery bundle: a click loads the PNG
// at PICTURE into its Image, and the page's img element shows it at the picture's own size. Prints "ok"
// and exits 0 when all of it holds.
// Usage: node page_test.js ZIRUZED BUNDLE CHROMIUM SCREENSHOT GALLERY PICTURE PICTURE_WIDTH
'use strict';

const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const http = require('node:http');
const {chromium} = require('playwright-core');

const [ziruzed, bundle, executablePath, screenshot, gallery, picture, pictureWidth] = process.argv.slice(2);
const WAIT_MS = 15000;
const started = [];  // every ziruzed started, stopped by its process id when a check fails

// ziruzed running `application`; resolves with the process once it printed its launch URL.
function startApplication(application) {
  return new Promise((resolve, reject) => {
    const child = spawn(ziruzed, [application], {
      env: Object.assign({}, process.env, {QARVI_WEB_NO_BROWSER: '1'}),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const app = {child, url: '', err: ''};
    started.push(app);
    app.exited = new Promise((done) => child.on('exit', (code, signal) => done(signal ? 128 : code)));
    let out = '';
    const timer = setTimeout(() => reject(new Error('no launch URL from ziruzed: ' + out + app.err)), WAIT_MS);
    child.stderr.on('data', (chunk) => { app.err += chunk; });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Qarvi web application: (\S+)\n/.exec(out);
      if (match && !app.url) {
        app.url = match[1];
        clearTimeout(timer);
        resolve(app);
      }
    });
    child.on('error', reject);
  });
}

// The exit status within `ms`, or a failure.
async function exitWithin(app, ms) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('ziruzed did not stop within ' + ms + ' ms')), ms);
  });
  try {
    return await Promise.race([app.exited, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// A page that records every console error and every content security policy violation it sees.
async function watchedPage(context, problems) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error('CSP violation: ' + event.violatedDirective + ' ' + event.blockedURI);
    });
  });
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push('page error: ' + error.message));
  return page;
}

const control = (id) => `[data-control="${id}"]`;

async function readyWith(page, id, text) {
  await page.waitForFunction(([selector, wanted]) => {
    const node = document.querySelector(selector);
    return window.qarviPage && window.qarviPage.status === 'ready' && node && node.textContent === wanted;
  }, [control(id), text], {timeout: WAIT_MS});
}

// A server of another origin whose page tries the application's socket and shows what happened.
function foreignOrigin(socketUrl) {
  const script = `const s = new WebSocket(${JSON.stringify(socketUrl)});
    s.onopen = () => { document.title = 'opened'; };
    s.onclose = () => { if (document.title !== 'opened') document.title = 'refused'; };`;
  const server = http.createServer((request, response) => {
    if (request.url === '/try.js') {
      response.writeHead(200, {'Content-Type': 'text/javascript'});
      response.end(script);
    } else {
      response.writeHead(200, {'Content-Type': 'text/html'});
      response.end('<!doctype html><title>trying</title><script src="/try.js"></script>');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A new run of `application` (the counter by default) with a page that drew its form, as `drawn` tells.
async function openApplication(browser, application = bundle,
    drawn = (page) => readyWith(page, 'countLabel', 'Count 0')) {
  const app = await startApplication(application);
  const problems = [];
  const context = await browser.newContext();
  const page = await watchedPage(context, problems);
  await page.goto(app.url);
  await drawn(page);
  return {app, problems, context, page};
}

async function firstRun(browser) {
  const {app, problems, context, page} = await openApplication(browser);

  await page.click(control('addButton'));
  await readyWith(page, 'countLabel', 'Count 1');

  // A Slider moved past the range the application owns: refused, and the page shows the server's value.
  await page.evaluate((selector) => {
    const slider = document.querySelector(selector);
    slider.max = '99';
    slider.value = '99';
    slider.dispatchEvent(new Event('input', {bubbles: true}));
  }, control('volume'));
  await page.waitForFunction(() => window.qarviPage.lastError !== null, null, {timeout: WAIT_MS});
  const refused = await page.evaluate(() => window.qarviPage.lastError);
  assert.equal(refused.type, 'form.error');
  assert.equal(refused.code, 'YLW8206');
  assert.match(refused.message, /^invalid Slider input/);
  await page.waitForFunction((selector) => window.qarviPage.status === 'ready' &&
      document.querySelector(selector).value === '5' && document.querySelector(selector).max === '10',
  control('volume'), {timeout: WAIT_MS});
  await readyWith(page, 'countLabel', 'Count 1');
  await page.screenshot({path: screenshot});

  // A reload is a new page of the same application.
  await page.reload();
  await readyWith(page, 'countLabel', 'Count 1');
  await page.click(control('addButton'));
  await readyWith(page, 'countLabel', 'Count 2');

  const server = await foreignOrigin(app.url.replace(/^http:/, 'ws:') + '__qarvi/ws');
  const foreign = await context.newPage();
  await foreign.goto(`http://127.0.0.1:${server.address().port}/`);
  await foreign.waitForFunction(() => document.title !== 'trying', null, {timeout: WAIT_MS});
  assert.equal(await foreign.title(), 'refused');
  await foreign.close();
  server.close();

  const ack = await page.evaluate(() => window.qarviPage.shutdown());
  assert.deepEqual(ack, {type: 'shutdown-ack'});
  assert.equal(await exitWithin(app, WAIT_MS), 0, app.err);
  await context.close();
  assert.deepEqual(problems, []);
}

async function secondRun(browser) {
  const {app, problems, context, page} = await openApplication(browser);
  await page.close();
  // The grace period after the last page is two seconds; the run must end soon after it.
  assert.equal(await exitWithin(app, WAIT_MS), 0, app.err);
  await context.close();
  assert.deepEqual(problems, []);
}

async function galleryRun(browser) {
  const {app, problems, context, page} = await openApplication(browser, gallery,
      (drawing) => drawing.waitForFunction((selector) => window.qarviPage &&
          window.qarviPage.status === 'ready' && document.querySelector(selector), control('pathBox'),
      {timeout: WAIT_MS}));
  await page.fill(control('pathBox'), picture);
  await page.click(control('loadButton'));
  await page.waitForFunction((selector) => {
    const image = document.querySelector(selector);
    return image.complete && image.naturalWidth > 0;
  }, control('photo'), {timeout: WAIT_MS});
  const shown = await page.evaluate((selector) => {
    const image = document.querySelector(selector);
    return {source: image.getAttribute('src'), width: image.naturalWidth};
  }, control('photo'));
  assert.deepEqual(shown, {source: '__qarvi/image/Gallery/photo/1.png', width: Number(pictureWidth)});
  const ack = await page.evaluate(() => window.qarviPage.shutdown());
  assert.deepEqual(ack, {type: 'shutdown-ack'});
  assert.equal(await exitWithin(app, WAIT_MS), 0, app.err);
  await context.close();
  assert.deepEqual(problems, []);
}

async function main() {
  const browser = await chromium.launch({executablePath, headless: true, args: ['--disable-dev-shm-usage']});
  try {
    await firstRun(browser);
    await secondRun(browser);
    await galleryRun(browser);
  } finally {
    await browser.close();
    for (const app of started) {
      if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill('SIGKILL');
    }
  }
  console.log('ok');
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : error);
  process.exit(1);
});
