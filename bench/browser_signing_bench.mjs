// SignData (attached, RSA) in headless Chromium through the plug-in's host, beside a stub
// host that does no work (build/bin/firewyrm_stub_host) carrying the same bytes with the same
// progress round trips and an answer of the same size, in the same browser run and page; and
// openssl cms -sign on the same data with the same key. The stub is installed in place of the
// host's manifest for its one call. The figure to watch: the host's time over the stub's plus
// openssl's.
//   node bench/browser_signing_bench.mjs BUILD_DIR [MiB]        (100 by default)
import {execFileSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {browserDir, launch, makeProfile, openDone, serve} from '../browser/tools/chromium.mjs';

const [buildArg, mibArg = '100'] = process.argv.slice(2);
if (!buildArg) {
    console.error('usage: node bench/browser_signing_bench.mjs BUILD_DIR [MiB]');
    process.exit(2);
}
const buildDir = path.resolve(buildArg);
const mib = Number(mibArg);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tesmar-signbench-'));

// The same bytes in node and in the page.
function fill(bytes) {
    let x = 12345;
    for (let i = 0; i < bytes.length; ++i) {
        x = (Math.imul(x, 1103515245) + 12345) >>> 0;
        bytes[i] = x >>> 16;
    }
    return bytes;
}

function openssl(...args) {
    return execFileSync('openssl', args, {stdio: ['ignore', 'pipe', 'pipe']});
}

function seconds(since) {
    return Number(process.hrtime.bigint() - since) / 1e9;
}

let context, server, profile;
try {
    process.env.TESMAR_PLATFORM_ROOT = path.join(work, 'root');
    const key = path.join(work, 'rsa.key'), cert = path.join(work, 'rsa.pem');
    openssl(
        'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days',
        '30', '-sha256', '-subj', '/CN=rsa');
    execFileSync(
        path.join(buildDir, 'bin', 'tesmar-certmgr'),
        ['import', '--location', 'user', '--store', 'My', '--cert', cert, '--key', key]);
    const thumbprint = String(openssl('x509', '-noout', '-fingerprint', '-sha1', '-in', cert))
                           .split('=')[1]
                           .replace(/[^0-9A-F]/gi, '');
    const data = fill(Buffer.alloc(mib * 1024 * 1024));
    const dataFile = path.join(work, 'data.bin');
    fs.writeFileSync(dataFile, data);

    // A page with the client and nothing else on it.
    const site = path.join(work, 'site');
    fs.mkdirSync(site);
    fs.copyFileSync(
        path.join(browserDir, 'page', 'tesmar-plugin.js'), path.join(site, 'tesmar-plugin.js'));
    fs.writeFileSync(
        path.join(site, 'index.html'),
        '<!doctype html><meta charset="utf-8"><script src="tesmar-plugin.js">' +
            '</script><body data-done="1">SignData benchmark</body>\n');
    server = await serve(site);
    profile = makeProfile(buildDir, [server.origin]);
    const manifest =
        path.join(profile.dir, 'NativeMessagingHosts', 'tesmar.tesmarbrowserplugin.json');
    const hostManifest = fs.readFileSync(manifest, 'utf8');
    const stubManifest = JSON.stringify(
        {...JSON.parse(hostManifest), path: path.join(buildDir, 'bin', 'firewyrm_stub_host')});

    context = await launch(profile.dir);
    const page = await openDone(context, `${server.origin}/index.html`);
    await page.evaluate(`window.fill = ${fill.toString()}`);
    const digest = await page.evaluate(async (mib) => {
        const bytes = fill(new Uint8Array(mib * 1024 * 1024));
        let binary = '';
        for (let i = 0; i < bytes.length; i += 0x8000)
            binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        window.data64 = btoa(binary);
        const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
    }, mib);
    if (digest !== crypto.createHash('sha256').update(data).digest('hex'))
        throw new Error('the page made other data');

    // One SignData on a new plug-in object; the times in seconds from the call.
    const sign = (args) => page.evaluate(async ({thumbprint, params}) => {
        const plugin = await TesmarPlugin.create({params});
        try {
            return await new Promise((resolve, reject) => {
                const start = performance.now();
                const now = () => (performance.now() - start) / 1000;
                let first = -1, last = -1, reports = 0;
                plugin
                    .SignData(
                        {
                            thumbprints: [thumbprint],
                            data64: window.data64,
                            detached: false,
                            storeLocation: 65536,
                            storeName: 'My'
                        },
                        {
                            success: (cms) => resolve({
                                seconds: now(),
                                first,
                                last,
                                reports,
                                length: cms.length,
                                head: cms.slice(0, 8)
                            }),
                            error: (text) => reject(new Error(text)),
                            progress: () => {
                                last = now();
                                if (first < 0) first = last;
                                ++reports;
                            },
                        })
                    .catch(reject);
            });
        } finally {
            TesmarPlugin.destroy(plugin);
        }
    }, {thumbprint, ...args});

    const host = await sign({params: {}});
    fs.writeFileSync(manifest, stubManifest);
    let stub;
    try {
        stub = await sign({params: {reports: host.reports, result: host.length}});
    } finally {
        fs.writeFileSync(manifest, hostManifest);
    }
    // A signed message starts with its DER header; the stub's text does not.
    if (stub.head === host.head) throw new Error('the stub host did not take the call');
    const start = process.hrtime.bigint();
    openssl(
        'cms', '-sign', '-binary', '-nodetach', '-md', 'sha256', '-signer', cert, '-inkey', key,
        '-in', dataFile, '-outform', 'DER', '-out', path.join(work, 'signed.p7s'));
    const theirs = seconds(start);

    const line = (name, r) => console.log(
        `${name} ${r.seconds.toFixed(2)} s (first progress ${r.first.toFixed(2)} s, last ${
            r.last.toFixed(2)} s, ${r.reports} reports, answer of ${r.length} characters)`);
    console.log(`SignData attached, RSA, ${mib} MiB in headless Chromium`);
    line('  through the host:                      ', host);
    line('  stub host, same transit and round trips:', stub);
    console.log(`  openssl cms -sign:                       ${theirs.toFixed(2)} s`);
    console.log(
        `  host / (stub + openssl): ${(host.seconds / (stub.seconds + theirs)).toFixed(2)}x`);
} finally {
    await context?.close();
    server?.close();
    profile?.remove();
    fs.rmSync(work, {recursive: true, force: true});
}
