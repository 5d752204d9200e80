// Shows the plug-in answering: its version, the OS version code, the self-test's results and
// the self-test's script error.
'use strict';

(async () => {
    const state = document.getElementById('state');
    const results = document.getElementById('results');
    const shown = {};

    function show(name, value) {
        shown[name] = value;
        const dt = document.createElement('dt');
        dt.textContent = name;
        const dd = document.createElement('dd');
        dd.id = 'result-' + name;
        dd.textContent = value;
        results.append(dt, dd);
    }

    async function settle(promise) {
        try {
            return 'value: ' + JSON.stringify(await promise);
        } catch (e) {
            return 'error: ' + e.message;
        }
    }

    let plugin;
    try {
        plugin = await TesmarPlugin.create();
    } catch (e) {
        state.textContent = 'The plug-in is not available: ' + e.message;
        document.body.dataset.done = 'error';
        return;
    }
    state.textContent = 'Connected.';

    show('Version', await settle(plugin.Version));
    show('OSVersion', await settle(plugin.OSVersion));
    const testResult = new Promise((resolve, reject) => {
        plugin
            .TestResult({}, {
                success: (...texts) => resolve(texts),
                error: (text) => reject(new Error(text)),
            })
            .catch(reject);
    });
    show('TestResult', await settle(testResult));
    show('Test', await settle(plugin.Test()));

    window.demoResults = shown;
    document.body.dataset.done = 'yes';
})();
