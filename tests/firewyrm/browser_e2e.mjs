// The whole road in Debian's headless Chromium: page -> content script -> service worker ->
// native-messaging host -> plug-in module, and back.
//   node browser_e2e.mjs BUILD_DIR
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {browserDir, launch, makeProfile, openDone, serve,} from '../../browser/tools/chromium.mjs';

const buildDir = process.argv[2];
let server, profile, context, page;

before(async () => {
    server = await serve(browserDir);
    // Only 127.0.0.1 is allowed; the same pages under "localhost" are another origin.
    profile = makeProfile(buildDir, [server.origin]);
    context = await launch(profile.dir);
    page = await openDone(context, `${server.origin}/demo/index.html`);
});

after(async () => {
    await context?.close();
    server?.close();
    profile?.remove();
});

test('the demo page shows the plug-in\'s answers', async () => {
    const shown = await page.evaluate(() => window.demoResults);
    assert.equal(shown.Version, 'value: "1.0.42.0"');
    assert.equal(shown.TestResult, 'value: ["TestString","Тестовая Строка"]');
    assert.equal(shown.Test, 'error: Я 32');
});

test('members are called with a parameter object and a callback object', async () => {
    const result = await page.evaluate(async () => {
        const plugin = await TesmarPlugin.create();
        const calls = [];
        const done = new Promise((resolve) => {
            plugin.TestResult({anything: [1, 2, 3]}, {
                success: (...texts) => {
                    calls.push(['success', ...texts]);
                    resolve();
                },
                error: (text) => {
                    calls.push(['error', text]);
                    resolve();
                },
            });
        });
        await done;
        const errors = [];
        for (const call of [() => plugin.TestResult({}), () => plugin.NoSuchMember()]) {
            try {
                await call();
                errors.push('no error');
            } catch (e) {
                errors.push(e.message);
            }
        }
        TesmarPlugin.destroy(plugin);
        return {calls, errors};
    });
    assert.deepEqual(result.calls, [['success', 'TestString', 'Тестовая Строка']]);
    assert.deepEqual(result.errors, [
        'Error: Argument 2 is not optional.',
        'The specified member does not exist: NoSuchMember',
    ]);
});

test('a long text travels in pieces both ways', async () => {
    const same = await page.evaluate(async () => {
        const plugin = await TesmarPlugin.create();
        let text = '';
        while (text.length < 3 * 1024 * 1024) text += 'Подпись "quoted" \\ \n 😀 abc ';
        await plugin.setAttribute('big', text);
        const back = await plugin.getAttribute('big');
        TesmarPlugin.destroy(plugin);
        return back === text;
    });
    assert.equal(same, true);
});

test('a page of an origin that is not allowed gets no plug-in', async () => {
    const other = await openDone(context, `http://localhost:${server.port}/demo/index.html`);
    try {
        assert.match(await other.innerText('#state'), /The origin is not allowed/);
        // Naming an allowed origin itself does not help the page.
        const answer = await other.evaluate(
            (allowed) => new Promise((resolve) => {
                window.addEventListener('message', (event) => {
                    const m = event.data && event.data.tesmarToPage;
                    if (m && m.type === 'message' && m.id === 77) resolve(m.message);
                });
                const send = (message) => window.postMessage(
                    {tesmarToExtension: {type: 'message', id: 77, message}}, '*');
                window.postMessage({tesmarToExtension: {type: 'connect', id: 77}}, '*');
                send({
                    cmd: 'create',
                    mimetype: 'application/x-TesmarBrowserPlugin',
                    origin: allowed
                });
            }),
            server.origin);
        assert.equal(answer.status, 'error');
    } finally {
        await other.close();
    }
});
