// Times the whole road in headless Chromium: page -> extension -> host -> module and back.
//   node bench/browser_bench.mjs BUILD_DIR [calls] [MiB]
import {browserDir, launch, makeProfile, openDone, serve} from '../browser/tools/chromium.mjs';

const [buildDir, calls = '500', mib = '64'] = process.argv.slice(2);
const server = await serve(browserDir);
const profile = makeProfile(buildDir, [server.origin]);
const context = await launch(profile.dir);
try {
    const page = await openDone(context, `${server.origin}/demo/index.html`);
    const figures = await page.evaluate(async ({calls, mib}) => {
        const plugin = await TesmarPlugin.create();
        const trips = [];
        for (let i = 0; i < calls; ++i) {
            const start = performance.now();
            await plugin.Version;
            trips.push(performance.now() - start);
        }
        trips.sort((a, b) => a - b);
        const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
        const unit = Array.from({length: 64 * 1024}, (_, i) => alphabet[(i * 7) % 64]).join('');
        const text = unit.repeat(mib * 16);
        let start = performance.now();
        await plugin.setAttribute('big', text);
        const up = (performance.now() - start) / 1000;
        start = performance.now();
        const back = await plugin.getAttribute('big');
        const down = (performance.now() - start) / 1000;
        if (back !== text) throw new Error('the text came back changed');
        return {
            median: trips[trips.length >> 1],
            p90: trips[Math.floor(trips.length * 0.9)],
            up,
            down
        };
    }, {calls: Number(calls), mib: Number(mib)});
    const megabytes = (Number(mib) * 1024 * 1024) / 1e6;
    console.log(`small call (await plugin.Version), ${calls} round trips: median ${
        (figures.median * 1000).toFixed(0)} us, 90% ${(figures.p90 * 1000).toFixed(0)} us`);
    console.log(`${mib} MiB text page to host: ${figures.up.toFixed(2)} s, ${
        (megabytes / figures.up).toFixed(0)} MB/s`);
    console.log(`${mib} MiB text host to page: ${figures.down.toFixed(2)} s, ${
        (megabytes / figures.down).toFixed(0)} MB/s`);
} finally {
    await context.close();
    server.close();
    profile.remove();
}
