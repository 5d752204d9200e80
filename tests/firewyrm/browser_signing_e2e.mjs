// The signing members through the whole road in headless Chromium, with certificates and
// keys made by openssl in a fresh platform root and a chooser that answers the dialogs;
// every result checked with openssl.
//   node browser_signing_e2e.mjs BUILD_DIR
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {browserDir, launch, makeProfile, openDone, serve} from '../../browser/tools/chromium.mjs';

const buildDir = process.argv[2];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tesmar-e2e-'));
let server, profile, context, page;
const certs = {};

function openssl(...args) {
    return execFileSync('openssl', args, {stdio: ['ignore', 'pipe', 'pipe']});
}

function makeCertificate(name, newkey, digest) {
    const key = path.join(work, `${name}.key`), pem = path.join(work, `${name}.pem`);
    const engine = newkey.startsWith('gost') ? ['-engine', 'gost'] : [];
    openssl('req', ...engine, '-x509', '-newkey', ...newkey.split(' '), '-nodes', '-keyout', key,
            '-out', pem, '-days', '30', digest, '-subj', `/CN=${name}`);
    const der = openssl('x509', ...engine, '-in', pem, '-outform', 'DER');
    const thumbprint = String(openssl('x509', '-noout', '-fingerprint', '-sha1', '-in', pem))
                           .split('=')[1].replace(/[^0-9A-F]/gi, '');
    execFileSync(path.join(buildDir, 'bin', 'tesmar-certmgr'),
                 ['import', '--location', 'user', '--store', 'My', '--cert', pem, '--key', key]);
    return {pem, key, der, thumbprint, base64: der.toString('base64')};
}

function file(name, bytes) {
    const p = path.join(work, name);
    fs.writeFileSync(p, bytes);
    return p;
}

// openssl's verdict on a base64 signed message; the content given when detached.
function verifies(message64, signer, content) {
    const args = ['cms', '-verify', '-engine', 'gost', '-binary', '-inform', 'DER', '-noverify',
                  '-in', file('msg.p7s', Buffer.from(message64, 'base64')), '-certfile', signer.pem,
                  '-out', path.join(work, 'out')];
    if (content !== undefined) args.push('-content', file('content', content));
    try {
        openssl(...args);
        return true;
    } catch {
        return false;
    }
}

before(async () => {
    process.env.TESMAR_PLATFORM_ROOT = path.join(work, 'root');
    certs.gost = makeCertificate('GOST signer', 'gost2012_256 -pkeyopt paramset:A', '-md_gost12_256');
    certs.rsa = makeCertificate('RSA signer', 'rsa:2048', '-sha256');
    // The dialog's user takes the first certificate offered.
    const chooser = file('choose.sh', '#!/bin/sh\n[ "$1" = certificate ] && head -n 1 | cut -f 1\n');
    fs.chmodSync(chooser, 0o700);
    process.env.TESMAR_DIALOG = chooser;

    server = await serve(browserDir);
    profile = makeProfile(buildDir, [server.origin]);
    context = await launch(profile.dir);
    page = await openDone(context, `${server.origin}/demo/index.html`, 120000);
    await page.evaluate(async () => {
        window.plugin = await TesmarPlugin.create();
        // A member as a promise of {name, values, progress}.
        window.call = (member, params) => new Promise((resolve) => {
            const progress = [];
            window.plugin[member](params, {
                success: (...values) => resolve({name: 'success', values, progress}),
                error: (text) => resolve({name: 'error', values: [text], progress}),
                progress: (p) => progress.push(p),
            });
        });
    });
});

after(async () => {
    await context?.close();
    server?.close();
    profile?.remove();
    fs.rmSync(work, {recursive: true, force: true});
});

const store = {storeLocation: 65536, storeName: 'My'};

test('the demo page chooses the GOST certificate, signs, encrypts and decrypts', async () => {
    const signed = await page.evaluate(() => window.demoSigned);
    assert.ok(signed, JSON.stringify(await page.evaluate(() => window.demoResults)));
    const data = Buffer.from(signed.data64, 'base64');
    assert.equal(signed.certificate64, certs.gost.base64);
    assert.ok(verifies(signed.attached, certs.gost));
    assert.ok(verifies(signed.detached, certs.gost, data));
    assert.ok(!verifies(signed.detached, certs.gost, Buffer.concat([data, Buffer.from('!')])));
    const shown = await page.evaluate(() => window.demoResults);
    assert.equal(shown.DecryptMessage, data.toString());
});

test('SignData with two signers from a page array, with progress', async () => {
    const data = Buffer.alloc(200 * 1024, 'd');
    const result = await page.evaluate(async ({data64, thumbprints, store}) => {
        const params = {...store, data64, detached: false,
                        thumbprints: TesmarPlugin.byReference(thumbprints)};
        return window.call('SignData', TesmarPlugin.byReference(params));
    }, {data64: data.toString('base64'), thumbprints: [certs.rsa.thumbprint, certs.gost.thumbprint], store});
    assert.equal(result.name, 'success', result.values[0]);
    assert.ok(result.progress.length > 1);
    assert.equal(result.progress.at(-1), '100');
    assert.ok(verifies(result.values[0], certs.rsa));
    assert.ok(verifies(result.values[0], certs.gost));
});

test('HashData by OID and by certificate equals openssl dgst; SignHash verifies', async () => {
    const data = Buffer.from('Текст для хэша');
    const dataFile = file('hashed', data);
    const dgst = (alg) => openssl('dgst', '-engine', 'gost', '-binary', `-${alg}`, dataFile)
                              .subarray(-32).toString('base64');
    const byOid = await page.evaluate((p) => window.call('HashData', p),
                                      {...store, data64: data.toString('base64'),
                                       algorithm: '2.16.840.1.101.3.4.2.1'});
    assert.equal(byOid.values[0], dgst('sha256'));
    const spaced = certs.gost.thumbprint.match(/../g).join(' ');
    const byCert = await page.evaluate((p) => window.call('HashData', p),
                                       {...store, data64: data.toString('base64'), algorithm: '',
                                        thumbprint: spaced});
    assert.equal(byCert.values[0], dgst('md_gost12_256'));
    const signed = await page.evaluate((p) => window.call('SignHash', p),
                                       {...store, hash64: byCert.values[0], thumbprint: spaced});
    assert.equal(signed.name, 'success', signed.values[0]);
    assert.ok(verifies(signed.values[0], certs.gost, data));
});

test('GetCertificate by a thumbprint with blanks, and failures as one error text', async () => {
    const spaced = certs.rsa.thumbprint.match(/../g).join(' ');
    const got = await page.evaluate((p) => window.call('GetCertificate', p), {...store, thumbprint: spaced});
    assert.deepEqual(got.values, [certs.rsa.base64]);
    const badCast = await page.evaluate((p) => window.call('SignData', p),
                                        {...store, thumbprints: 'not a list', data64: 'YWJj', detached: false});
    assert.equal(badCast.name, 'error');
    assert.match(badCast.values[0], /^\[.*TesmarBrowserPluginAPI\.cpp:\d+\] TesmarBrowserPluginAPI::SignData: std::exception = "bad cast"\n$/);
});
