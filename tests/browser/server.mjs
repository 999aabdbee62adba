// Starts the built server in a fresh temporary program folder on a free
// loopback port, with the fixture pages and a known seed list, and finds the
// Chromium that drives it.
import {spawn} from 'node:child_process';
import {copyFileSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync, accessSync, constants} from 'node:fs';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {delimiter, dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const ADMIN_PW = 'Admin@2468';
const BANNER_END = 'backups\\\n' + '='.repeat(62) + '\n';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The server binary CTest names; the build folder's one otherwise.
function serverBinary() {
  const bin = process.env.ORVANTA_SERVER_BIN ?? join(here, '..', '..', 'build', 'orvanta-server');
  if (!existsSync(bin)) throw new Error(`no server binary at ${bin} (build first)`);
  return bin;
}

// CHROMIUM names the browser when it is installed elsewhere; otherwise the
// first `chromium` on PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const p = join(dir, 'chromium');
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {}
  }
  throw new Error('chromium is not on PATH (scripts/install-deps --browser installs it)');
}

// Keeps everything off the network but the two loopback names: no
// background requests, and every other host name fails to resolve.
export const CHROMIUM_ARGS = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-domain-reliability',
  '--disable-quic',
  '--disable-gpu',
  '--no-first-run',
  '--no-pings',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

export async function startServer(extraFiles = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'orvanta-browser-'));
  copyFileSync(serverBinary(), join(dir, 'orvanta-server'));
  for (const name of readdirSync(join(here, 'client'))) copyFileSync(join(here, 'client', name), join(dir, name));
  writeFileSync(join(dir, 'seed_accounts.txt'), `admin ${ADMIN_PW}\ntelecaller1 Tele@1357\ntelecaller2 Tele@1357\ntelecaller3 Tele@1357\n`);
  for (const [name, bytes] of Object.entries(extraFiles)) writeFileSync(join(dir, name), bytes);
  const port = await freePort();
  const child = spawn(join(dir, 'orvanta-server'), [String(port)], {cwd: '/', stdio: ['ignore', 'pipe', 'pipe']});
  let output = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${output}`)), 20000);
    const take = (chunk) => {
      output += chunk;
      if (output.includes(BANNER_END)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.once('exit', (code) => reject(new Error(`server ended at start (${code}):\n${output}`)));
  });
  return {
    dir,
    port,
    output: () => output,
    stop() {
      child.kill('SIGKILL');
      rmSync(dir, {recursive: true, force: true});
    },
  };
}
