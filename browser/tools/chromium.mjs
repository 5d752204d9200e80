// Debian's Chromium with the extension loaded, a fresh profile with the native-messaging host
// installed, and the pages served on 127.0.0.1: what the demo, the end-to-end test and the
// benchmark share.
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, statSync} from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const browserDir = path.join(repoRoot, 'browser');
export const extensionDir = path.join(browserDir, 'extension');

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.json': 'application/json',
    '.css': 'text/css',
};

// Serves a directory on 127.0.0.1 at a port the system picks.
export function serve(dir) {
    const root = path.resolve(dir);
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://127.0.0.1');
        const file = path.resolve(root, '.' + decodeURIComponent(url.pathname));
        if (!file.startsWith(root + path.sep)) {
            res.writeHead(403).end();
            return;
        }
        try {
            if (!statSync(file).isFile()) throw new Error('not a file');
            res.writeHead(
                200, {'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream'});
            res.end(readFileSync(file));
        } catch {
            res.writeHead(404).end();
        }
    });
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const {port} = server.address();
            resolve({port, origin: `http://127.0.0.1:${port}`, close: () => server.close()});
        });
    });
}

export function chromiumPath() {
    return process.env.CHROMIUM || '/usr/lib/chromium/chromium';
}

// A fresh profile with the host from buildDir installed for the given page origins.
export function makeProfile(buildDir, origins) {
    const profile = mkdtempSync(path.join(os.tmpdir(), 'tesmar-profile-'));
    const args = ['--build', buildDir, '--user-data-dir', profile];
    for (const origin of origins) args.push('--origin', origin);
    execFileSync('bash', [path.join(repoRoot, 'scripts/install-host.sh'), ...args], {
        stdio: ['ignore', 'ignore', 'inherit'],
    });
    return {dir: profile, remove: () => rmSync(profile, {recursive: true, force: true})};
}

export async function launch(profileDir, {headless = true} = {}) {
    const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
    const args = [
        `--disable-extensions-except=${extensionDir}`,
        `--load-extension=${extensionDir}`,
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
    ];
    if (headless) args.unshift('--headless=new');
    return chromium.launchPersistentContext(profileDir, {
        executablePath: chromiumPath(),
        headless: false,  // the headless flag above is Chromium's own, which loads extensions
        chromiumSandbox: !isRoot,  // the sandbox cannot run as root
        ignoreDefaultArgs: ['--disable-extensions'],
        args,
    });
}

// Opens a page and waits until its script says it is done.
export async function openDone(context, url, timeout = 30000) {
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForSelector('body[data-done]', {timeout});
    return page;
}
