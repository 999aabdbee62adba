// What only a browser shows: headless Chromium signs in through the fixture
// pages served by the real server and uses the main page as a person would.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {request} from 'node:http';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {ADMIN_PW, CHROMIUM_ARGS, findChromium, startServer} from './server.mjs';

const DATA = JSON.stringify({
  version: 3,
  excelVersion: 0,
  data: {students: [{id: 'ab1', name: 'अमित पवार'}], settings: {instName: 'संस्था'}},
});

let server, base, profile;
const executablePath = findChromium();

// A browser on a profile folder that outlives it, so a second start shows
// what the first one kept.
const launch = () =>
  chromium.launchPersistentContext(profile, {executablePath, headless: true, args: CHROMIUM_ARGS});

// A plain request from outside the browser, with the given cookie.
function status(path, cookie) {
  return new Promise((resolve, reject) => {
    const req = request({host: '127.0.0.1', port: server.port, path, headers: {Cookie: cookie}}, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
}

before(async () => {
  server = await startServer({'data.json': DATA});
  base = `http://127.0.0.1:${server.port}`;
  profile = mkdtempSync(join(tmpdir(), 'orvanta-profile-'));
});

after(async () => {
  await context?.close();
  server?.stop();
  if (profile) rmSync(profile, {recursive: true, force: true});
});

async function signIn(page, password) {
  await page.fill('#username', 'admin');
  await page.fill('#password', password);
  await page.click('#submit');
}

// The steps run in order, each on what the one before left: one browser, as
// one person at one computer.
let context, page, cookie;

test('the start page sends a browser without a session to the sign-in page', async () => {
  context = await launch();
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${base}/`);
  assert.equal(new URL(page.url()).pathname, '/login.html');
});

test('a wrong password is shown as an error and signs nobody in', async () => {
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/login'));
  await signIn(page, 'not the password');
  assert.equal((await refused).status(), 401);
  await page.waitForSelector('#error:not([hidden])');
  assert.equal(await page.textContent('#error'), 'wrong user name or password');
  assert.equal((await context.cookies()).length, 0);
});

test('the right password leads to the main page, which reads the data gzip-compressed', async () => {
  const dataRead = page.waitForResponse((r) => r.url() === `${base}/api/data` && r.request().method() === 'GET');
  await signIn(page, ADMIN_PW);
  await page.waitForURL(`${base}/index.html`);
  const read = await dataRead;
  assert.match((await read.request().allHeaders())['accept-encoding'], /gzip/);
  assert.equal(read.headers()['content-encoding'], 'gzip');
  await page.waitForFunction(() => document.getElementById('version').textContent === '3');
  assert.equal(await page.textContent('#students li'), 'अमित पवार');
});

test('the session cookie is out of the page\'s reach, same-site only and without an expiry', async () => {
  [cookie] = (await context.cookies()).filter((c) => c.name === 'zelm_sid');
  assert.ok(cookie, 'no session cookie');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(cookie.expires, -1);
  assert.equal(await page.evaluate(() => document.cookie.includes('zelm_sid')), false);
});

test('a save carries the browser\'s own Origin, is taken, and the page shows the new version', async () => {
  const saved = page.waitForResponse((r) => r.url() === `${base}/api/data` && r.request().method() === 'POST');
  await page.fill('#new-name', 'स्नेहा कुलकर्णी');
  await page.click('#save');
  const save = await saved;
  assert.equal(await save.request().headerValue('origin'), base);
  assert.equal(save.status(), 200);
  await page.waitForFunction(() => document.getElementById('version').textContent === '4');
  assert.deepEqual(await page.$$eval('#students li', (els) => els.map((e) => e.textContent)), [
    'अमित पवार',
    'स्नेहा कुलकर्णी',
  ]);
});

test('a form posted from a page under the other loopback name is refused as a bad origin', async () => {
  const foreign = await context.newPage();
  await foreign.goto(`http://localhost:${server.port}/login.html`);
  const answer = foreign.waitForResponse((r) => r.url() === `${base}/api/data`);
  await foreign.evaluate((target) => {
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = target;
    form.enctype = 'text/plain';
    const field = document.createElement('input');
    field.name = '{"ops": {"students": {"del": ["ab1"]}}, "x": "';
    field.value = '"}';
    form.append(field);
    document.body.append(form);
    form.submit();
  }, `${base}/api/data`);
  const refusal = await answer;
  assert.equal(await refusal.request().headerValue('origin'), `http://localhost:${server.port}`);
  assert.equal(refusal.status(), 403);
  assert.equal(await refusal.text(), '{"error": "bad origin"}');
  await foreign.close();
  assert.equal(JSON.parse(readFileSync(join(server.dir, 'data.json'), 'utf8')).version, 4);
});

test('a JPEG drawn by the browser is chosen, uploaded and shown', async () => {
  const jpeg = Buffer.from(
    await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 24;
      canvas.height = 16;
      const g = canvas.getContext('2d');
      g.fillStyle = '#c83';
      g.fillRect(0, 0, 24, 16);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg'));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    }),
  );
  await page.setInputFiles('#photo', {name: 'photo.jpg', mimeType: 'image/jpeg', buffer: jpeg});
  await page.waitForFunction(() => {
    const img = document.getElementById('photo-img');
    return img.complete && img.naturalWidth === 24 && img.naturalHeight === 16;
  });
  assert.deepEqual(readFileSync(join(server.dir, 'media', 'ab1_photo.jpg')), jpeg);
});

test('closing the browser ends the cookie while the server still holds the session', async () => {
  const sid = `zelm_sid=${cookie.value}`;
  await context.close();
  context = await launch();
  assert.equal(await status('/api/me', sid), 200);
  assert.equal((await context.cookies()).length, 0);
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${base}/`);
  assert.equal(new URL(page.url()).pathname, '/login.html');
});

test('sign-out clears the cookie and ends the session', async () => {
  await signIn(page, ADMIN_PW);
  await page.waitForURL(`${base}/index.html`);
  const [fresh] = (await context.cookies()).filter((c) => c.name === 'zelm_sid');
  await page.click('#logout');
  await page.waitForURL(`${base}/login.html`);
  assert.equal((await context.cookies()).length, 0);
  assert.equal(await status('/api/me', `zelm_sid=${fresh.value}`), 401);
  await page.goto(`${base}/index.html`);
  assert.equal(new URL(page.url()).pathname, '/login.html');
});
