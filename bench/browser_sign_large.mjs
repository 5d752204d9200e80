// SignData attached of large data through the whole road in headless Chromium (page ->
// extension -> host -> module and back), as a portal page calls it, with the signed message
// checked by openssl: the size the page sends is the bench's argument, 300 MiB by default,
// past what the road took before its bounds were raised.
//   node bench/browser_sign_large.mjs BUILD_DIR [MiB]
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import {browserDir, launch, makeProfile, openDone, serve} from '../browser/tools/chromium.mjs';

const [buildDir, mib = '300'] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tesmar-large-'));
process.env.TESMAR_PLATFORM_ROOT = path.join(work, 'root');

const openssl = (...args) => execFileSync('openssl', args, {stdio: ['ignore', 'pipe', 'pipe']});
const key = path.join(work, 'signer.key'), pem = path.join(work, 'signer.pem');
openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', pem, '-days',
        '30', '-sha256', '-subj', '/CN=Large signer');
const thumbprint = String(openssl('x509', '-noout', '-fingerprint', '-sha1', '-in', pem))
                       .split('=')[1].replace(/[^0-9A-F]/gi, '');
execFileSync(path.join(buildDir, 'bin', 'tesmar-certmgr'),
             ['import', '--location', 'user', '--store', 'My', '--cert', pem, '--key', key]);

// The page posts the signed message here in parts, so that it need not pass through the
// driver (whose protocol also carries every request's body).
const signedFile = path.join(work, 'signed.b64');
fs.writeFileSync(signedFile, '');
const receiver = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    if (req.method !== 'POST') return res.end();
    req.pipe(fs.createWriteStream(signedFile, {flags: 'a'})).on('finish', () => res.end('ok'));
});
await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));

const server = await serve(browserDir);
const profile = makeProfile(buildDir, [server.origin]);
const context = await launch(profile.dir);
let status = 0;
try {
    const page = await openDone(context, `${server.origin}/demo/index.html`);
    // 3 bytes for every 4 characters: the data is the unit's bytes over and over.
    const unit = 'TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu';
    const figures = await page.evaluate(async ({mib, unit, thumbprint, receiver}) => {
        const plugin = await TesmarPlugin.create();
        const data64 = unit.repeat(Math.ceil(mib * 1024 * 1024 / (unit.length * 3 / 4)));
        const start = performance.now();
        let progress = 0;
        const outcome = await new Promise((resolve) => {
            plugin.SignData({data64, thumbprints: [thumbprint], detached: false,
                             storeLocation: 65536, storeName: 'My'}, {
                success: (message) => resolve({message}),
                error: (text) => resolve({error: text}),
                progress: () => ++progress,
            });
        });
        const seconds = (performance.now() - start) / 1000;
        if (outcome.error) return {error: outcome.error, seconds};
        const part = 16 * 1024 * 1024;
        for (let at = 0; at < outcome.message.length; at += part)
            await fetch(receiver, {method: 'POST', body: outcome.message.slice(at, at + part)});
        TesmarPlugin.destroy(plugin);
        return {seconds, progress, length: outcome.message.length, sent: data64.length};
    }, {mib: Number(mib), unit, thumbprint, receiver: `http://127.0.0.1:${receiver.address().port}/`});
    if (figures.error) throw new Error(`SignData failed after ${figures.seconds.toFixed(1)} s: ${figures.error}`);
    const der = path.join(work, 'signed.p7s');
    fs.writeFileSync(der, Buffer.from(fs.readFileSync(signedFile, 'latin1'), 'base64'));
    openssl('cms', '-verify', '-binary', '-inform', 'DER', '-noverify', '-in', der, '-certfile', pem,
            '-out', '/dev/null');
    console.log(`SignData attached, ${mib} MiB (data64 ${figures.sent} characters) in Chromium: ${
        figures.seconds.toFixed(1)} s, ${figures.progress} progress reports, message ${
        figures.length} characters of base64; openssl cms -verify: ok`);
} catch (e) {
    console.error(`browser_sign_large: ${e.message}`);
    status = 1;
} finally {
    await context.close();
    server.close();
    receiver.close();
    profile.remove();
    fs.rmSync(work, {recursive: true, force: true});
}
process.exit(status);
