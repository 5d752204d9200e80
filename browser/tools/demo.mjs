// The demo: the demo portal page in Chromium with the plug-in answering through the whole
// road. Headless without a display, printing what the page shows; a real window otherwise.
//   node demo.mjs BUILD_DIR
import {browserDir, launch, makeProfile, openDone, serve} from './chromium.mjs';

const buildDir = process.argv[2];
const headless = !process.env.DISPLAY;
const server = await serve(browserDir);
const profile = makeProfile(buildDir, [server.origin]);
const url = `${server.origin}/demo/index.html`;
let context;
try {
    context = await launch(profile.dir, {headless});
    const page = await openDone(context, url);
    console.log(`The demo page ${url} shows:\n`);
    console.log(await page.innerText('body'));
    if (!headless) {
        console.log('\nClose the browser window to end the demo.');
        await new Promise((resolve) => context.on('close', resolve));
    }
} finally {
    await context?.close().catch(() => {});
    server.close();
    profile.remove();
}
