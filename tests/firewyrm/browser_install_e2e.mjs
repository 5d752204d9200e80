// The plug-in installed for daily use in headless Chromium: the host installed with
// scripts/install-host.sh into a fresh profile, one member of each family answering through
// the page client from the installed files, then --remove leaving nothing of them behind.
// The host inherits the browser's environment: the platform root, SoftHSM2 as the token
// module and the scripted terminal are set there.
//   node browser_install_e2e.mjs BUILD_DIR
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {browserDir, launch, makeProfile, repoRoot, serve} from '../../browser/tools/chromium.mjs';

const buildDir = process.argv[2];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tesmar-install-e2e-'));
const softHsmModule = '/usr/lib/softhsm/libsofthsm2.so';
let server, profile, context, page, signer, tokenSlot;

function run(program, args) {
    return String(execFileSync(program, args, {stdio: ['ignore', 'pipe', 'pipe']}));
}

function file(name, bytes) {
    const p = path.join(work, name);
    fs.writeFileSync(p, bytes);
    return p;
}

// An RSA certificate and key made by openssl, imported as the README says.
function importCertificate() {
    const key = path.join(work, 'signer.key'), pem = path.join(work, 'signer.pem');
    run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', pem,
                    '-days', '30', '-sha256', '-subj', '/CN=Installed signer']);
    const thumbprint = run(path.join(buildDir, 'bin', 'tesmar-certmgr'),
                           ['import', '--location', 'user', '--store', 'My', '--cert', pem,
                            '--key', key]).split('\t')[0];
    return {pem, thumbprint};
}

// A SoftHSM2 of this test's own with one token; its slot.
function makeToken() {
    const tokens = path.join(work, 'tokens');
    fs.mkdirSync(tokens);
    process.env.SOFTHSM2_CONF = file(
        'softhsm2.conf',
        `directories.tokendir = ${tokens}\nobjectstore.backend = file\nlog.level = ERROR\n`);
    const said = run('softhsm2-util', ['--init-token', '--free', '--label', 'Installed token',
                                       '--so-pin', '12345678', '--pin', '1234']);
    const slot = said.match(/reassigned to slot (\d+)/);
    assert.ok(slot, said);
    return Number(slot[1]);
}

function installedHostsIn(dir) {
    return {
        target: path.join(dir, 'NativeMessagingHosts/tesmar-host'),
        manifest: path.join(dir, 'NativeMessagingHosts/tesmar.tesmarbrowserplugin.json'),
    };
}

before(async () => {
    process.env.TESMAR_PLATFORM_ROOT = path.join(work, 'root');
    signer = importCertificate();
    tokenSlot = makeToken();
    process.env.TESMAR_PKCS11_MODULE = softHsmModule;
    // The terminal as the token module's state file scripts it: a display of its own size.
    process.env.TESMAR_TERMINAL =
        file('terminal', `journal = ${path.join(work, 'journal')}\nlcd_max_lines = 7\n`);

    server = await serve(browserDir);
    profile = makeProfile(buildDir, [server.origin]);
    context = await launch(profile.dir);
    page = await context.newPage();
    const url = `${server.origin}/installed.html`;
    await page.route(url, (route) => route.fulfill({
        contentType: 'text/html',
        body: '<!doctype html><script src="/page/tesmar-plugin.js"></script>',
    }));
    await page.goto(url);
    await page.evaluate(async () => {
        window.plugin = await TesmarPlugin.create();
        // A member with its callbacks as a promise of {name, values}.
        window.call = (member, ...params) => new Promise((resolve) => {
            window.plugin[member](...params, {
                success: (...values) => resolve({name: 'success', values}),
                error: (text) => resolve({name: 'error', values: [text]}),
                progress: () => {},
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

test('the installed host answers Version', async () => {
    const version = await page.evaluate(async () => await window.plugin.Version);
    assert.match(version, /^\d+\.\d+\.\d+\.\d+$/);
});

// One member of each family; each checks its own values.
const members = [
    {
        member: 'SignData',
        params: () => [{storeLocation: 65536, storeName: 'My', data64: Buffer.from('Подпись').toString('base64'),
                        detached: false, thumbprints: [signer.thumbprint]}],
        check: ([cms]) => {
            const out = path.join(work, 'content');
            run('openssl', ['cms', '-verify', '-binary', '-inform', 'DER', '-noverify', '-in',
                            file('signed.p7s', Buffer.from(cms, 'base64')), '-certfile', signer.pem,
                            '-out', out]);
            assert.equal(fs.readFileSync(out, 'utf8'), 'Подпись');
        },
    },
    {
        member: 'Enroll_GenerateGuid',
        params: () => [],
        check: ([guid]) => assert.match(guid, /^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$/i),
    },
    {
        // SoftHSM2's slot, not the installed token module's: the variable keeps its choice.
        member: 'qzPKCS11_GetSlotList',
        params: () => [{TokenPresent: 1, Model: ''}],
        check: ([slots]) => assert.ok(JSON.parse(slots).includes(tokenSlot), `${slots}, not ${tokenSlot}`),
    },
    {
        member: 'Swix_GetProperties',
        params: () => [{}],
        check: ([properties]) => assert.equal(properties.LcdMaxLines, '7', JSON.stringify(properties)),
    },
];

for (const {member, params, check} of members) {
    test(`the installed host answers ${member}`, async () => {
        const result = await page.evaluate(({member, params}) => window.call(member, ...params),
                                           {member, params: params()});
        assert.equal(result.name, 'success', result.values[0]);
        check(result.values);
    });
}

test('--remove leaves no installed file behind and keeps the certificates', async () => {
    await context.close();
    context = undefined;
    const {target, manifest} = installedHostsIn(profile.dir);
    assert.ok(fs.existsSync(path.join(target, 'Ordal.EnrollUtils.dll')));
    run('bash', [path.join(repoRoot, 'scripts/install-host.sh'), '--user-data-dir', profile.dir,
                 '--remove']);
    assert.ok(!fs.existsSync(manifest), 'the manifest is still there');
    assert.ok(!fs.existsSync(target), `${target} holds ${fs.existsSync(target) && fs.readdirSync(target)}`);
    const listed = run(path.join(buildDir, 'bin', 'tesmar-certmgr'),
                       ['list', '--location', 'user', '--store', 'My']);
    assert.ok(listed.startsWith(signer.thumbprint), listed);
});
