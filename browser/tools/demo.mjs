// The demo: the demo portal page in Chromium with the plug-in answering through the whole
// road. Headless without a display, printing what the page shows and checking its
// signatures with openssl; a real window otherwise.
//   node demo.mjs BUILD_DIR
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {browserDir, launch, makeProfile, openDone, serve} from './chromium.mjs';

const buildDir = process.argv[2];
const headless = !process.env.DISPLAY;
const server = await serve(browserDir);
const profile = makeProfile(buildDir, [server.origin]);
const url = `${server.origin}/demo/index.html`;

// openssl's own verdict on the page's signatures, the data and certificate taken from it.
function verify(signed) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tesmar-demo-'));
    const file = (name, base64) => {
        const p = path.join(dir, name);
        fs.writeFileSync(p, Buffer.from(base64, 'base64'));
        return p;
    };
    try {
        const data = file('data.txt', signed.data64);
        const cert = file('signer.cer', signed.certificate64);
        const common = ['cms', '-verify', '-engine', 'gost', '-binary', '-inform', 'DER',
                        '-noverify', '-certfile', cert];
        const run = (args) =>
            execFileSync('openssl', args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
        const content = path.join(dir, 'content.txt');
        run([...common, '-in', file('attached.p7s', signed.attached), '-out', content]);
        const same = fs.readFileSync(content).equals(fs.readFileSync(data));
        console.log(`openssl cms -verify (attached): Verification successful, content ${
            same ? 'equals' : 'DIFFERS FROM'} the signed text`);
        run([...common, '-in', file('detached.p7s', signed.detached), '-content', data,
             '-out', '/dev/null']);
        console.log('openssl cms -verify (detached, with the text as content): Verification successful');
        return same;
    } catch (e) {
        console.log(`openssl cms -verify failed: ${e.stderr || e.message}`);
        return false;
    } finally {
        fs.rmSync(dir, {recursive: true, force: true});
    }
}

let context;
let ok = true;
try {
    context = await launch(profile.dir, {headless});
    const page = await openDone(context, url, 120000);
    console.log(`The demo page ${url} shows:\n`);
    console.log(await page.innerText('body'));
    const signed = await page.evaluate(() => window.demoSigned);
    console.log('');
    ok = signed ? verify(signed) : false;
    if (!signed) console.log('The page did not sign.');
    if (!headless) {
        console.log('\nClose the browser window to end the demo.');
        await new Promise((resolve) => context.on('close', resolve));
    }
} finally {
    await context?.close().catch(() => {});
    server.close();
    profile.remove();
}
process.exitCode = ok ? 0 : 1;
