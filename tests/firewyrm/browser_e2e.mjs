// The whole road in Debian's headless Chromium: page -> content script -> service worker ->
// native-messaging host -> plug-in module, and back.
//   node browser_e2e.mjs BUILD_DIR
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {setTimeout as delay} from 'node:timers/promises';

import {browserDir, launch, makeProfile, openDone, serve,} from '../../browser/tools/chromium.mjs';

const buildDir = process.argv[2];
let server, profile, context, page;

// The extension's cap on connections, each a host process, in one frame.
const CAP = 8;

// The host processes started from this test's profile.
function hostsRunning() {
    const host = fs.realpathSync(
        path.join(profile.dir, 'NativeMessagingHosts/tesmar-host/TesmarBrowserPluginHost'));
    let count = 0;
    for (const pid of fs.readdirSync('/proc')) {
        if (!/^[0-9]+$/.test(pid)) continue;
        try {
            if (fs.readlinkSync(`/proc/${pid}/exe`) === host) ++count;
        } catch {
            // gone meanwhile, or not ours to read
        }
    }
    return count;
}

// A page of the origin with only the page client on it.
async function blankPage(origin) {
    const blank = await context.newPage();
    const url = `${origin}/blank.html`;
    await blank.route(url, (route) => route.fulfill({
        contentType: 'text/html',
        body: '<!doctype html><script src="/page/tesmar-plugin.js"></script>',
    }));
    await blank.goto(url);
    return blank;
}

// Connections made the way a page can without the client: "connect" and a "list" on each
// id; resolves with how each id was answered first (listed or refused).
function rawConnections(blank, ids) {
    return blank.evaluate(
        (ids) => new Promise((resolve) => {
            const first = new Map();
            window.addEventListener('message', (event) => {
                const m = event.data && event.data.tesmarToPage;
                if (!m || !ids.includes(m.id) || first.has(m.id)) return;
                if (m.type === 'refused') {
                    first.set(m.id, 'refused');
                } else if (m.type === 'message' && m.message.status === 'success') {
                    first.set(m.id, 'listed');
                } else {
                    first.set(m.id, JSON.stringify(m));
                }
                if (first.size === ids.length) resolve(Object.fromEntries(first));
            });
            const post = (request) => window.postMessage({tesmarToExtension: request}, '*');
            for (const id of ids) {
                post({type: 'connect', id});
                post({type: 'message', id, message: {cmd: 'list'}});
            }
        }),
        ids);
}

function range(from, count) {
    return Array.from({length: count}, (_, i) => from + i);
}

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

// Half a gigabyte: the page's longest string. (Past the host's own bound, which only text of
// other than ASCII can reach from a page, the host answers the same way: HostTest.)
test('a call too large for the road answers its callback\'s error once, saying so', async () => {
    const answers = await page.evaluate(async () => {
        const plugin = await TesmarPlugin.create();
        const call = async (data64) => {
            const calls = [];
            const answered = new Promise((resolve) => {
                const params = {data64, thumbprints: [], detached: false, storeLocation: 65536,
                                storeName: 'My'};
                plugin.SignData(params, {
                    success: () => resolve(calls.push('success')),
                    error: (text) => resolve(calls.push(text)),
                });
            });
            const patience = new Promise((resolve) => setTimeout(resolve, 60000));
            await Promise.race([answered, patience]);
            // Whatever else came for the call would have come before this answer.
            await plugin.Version;
            return calls;
        };
        // With the data in it, the message would be longer than the page's longest string.
        const answers = [await call('A'.repeat(2 ** 29 - 64))];
        TesmarPlugin.destroy(plugin);
        return answers;
    });
    for (const calls of answers) {
        assert.equal(calls.length, 1, JSON.stringify(calls));
        assert.match(calls[0], /^The data is too large: /);
    }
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

test('a page gets the cap\'s worth of hosts at most; closing frees their places', async () => {
    // The origin is not allowed: the cap holds before any create.
    const blank = await blankPage(`http://localhost:${server.port}`);
    try {
        const before = hostsRunning();
        const asked = range(1, 5 * CAP);
        const answers = await rawConnections(blank, asked);
        const listed = asked.filter((id) => answers[id] === 'listed');
        assert.equal(listed.length, CAP, JSON.stringify(answers));
        assert.deepEqual(
            asked.filter((id) => answers[id] !== 'listed'),
            asked.filter((id) => answers[id] === 'refused'));
        // Hosts of earlier tests may still be ending, never starting.
        assert.ok(hostsRunning() <= before + CAP, `${hostsRunning()} hosts, ${before} before`);

        await blank.evaluate((ids) => {
            for (const id of ids)
                window.postMessage({tesmarToExtension: {type: 'disconnect', id}}, '*');
        }, listed);
        // The places come free as the extension sees the ports close.
        let next = 1000;
        let open = 0;
        for (const deadline = Date.now() + 20000; open < CAP;) {
            const ids = range(next, CAP - open);
            next += ids.length;
            const again = await rawConnections(blank, ids);
            open += ids.filter((id) => again[id] === 'listed').length;
            assert.ok(Date.now() < deadline, `only ${open} of ${CAP} places came free`);
            if (open < CAP) await delay(100);
        }
    } finally {
        await blank.close();
    }
});

test('the page client turns a refused connection into a clear error', async () => {
    const blank = await blankPage(server.origin);
    try {
        const result = await blank.evaluate(async (cap) => {
            const plugins = [];
            for (let i = 0; i < cap; ++i) plugins.push(await TesmarPlugin.create());
            let refusal = 'created';
            try {
                await TesmarPlugin.create();
            } catch (e) {
                refusal = {name: e.name, kind: e.kind, message: e.message};
            }
            // A destroyed object's place comes free once its port has closed.
            TesmarPlugin.destroy(plugins.pop());
            for (const deadline = Date.now() + 20000; plugins.length < cap;) {
                try {
                    plugins.push(await TesmarPlugin.create());
                } catch (e) {
                    if (e.kind !== 'refused' || Date.now() > deadline) throw e;
                    await new Promise((resolve) => setTimeout(resolve, 100));
                }
            }
            const versions = await Promise.all(plugins.map((plugin) => plugin.Version));
            plugins.forEach((plugin) => TesmarPlugin.destroy(plugin));
            return {refusal, versions};
        }, CAP);
        assert.deepEqual(result.refusal, {
            name: 'PluginError',
            kind: 'refused',
            message: 'Too many plug-in objects are open on this page (at most 8 in a frame): ' +
                'destroy one before creating another',
        });
        assert.deepEqual(result.versions, Array(CAP).fill('1.0.42.0'));
    } finally {
        await blank.close();
    }
});
