// Shows the plug-in answering (its version, the OS version code, the self-test's results and
// script error), then does a portal's main job: the user chooses a GOST certificate, the page
// signs a text (attached and detached), encrypts it to the certificate and decrypts it again.
'use strict';

(async () => {
    const state = document.getElementById('state');
    const results = document.getElementById('results');
    const progress = document.getElementById('progress');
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

    // A member with a parameter object and a callback object, as a promise of its results.
    function call(plugin, member, params) {
        return new Promise((resolve, reject) => {
            plugin[member](params, {
                success: (...values) => resolve(values),
                error: (text) => reject(new Error(text)),
                progress: (percent) => {
                    progress.textContent = `${member}: ${percent}%`;
                },
            }).catch(reject);
        });
    }

    function toBase64(text) {
        let binary = '';
        for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
        return btoa(binary);
    }

    function fromBase64(base64) {
        const binary = atob(base64);
        const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
        return new TextDecoder().decode(bytes);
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
    show('TestResult', await settle(call(plugin, 'TestResult', {})));
    show('Test', await settle(plugin.Test()));

    const store = {storeLocation: 65536, storeName: 'My'};
    const text = document.getElementById('text').value;
    try {
        state.textContent = 'Choose your certificate.';
        const [certificate64] = await call(plugin, 'SelectCertificate', {
            ...store,
            hideExpired: true,
            hideNonGost: true,
            hideGost2001: false,
            hideNonQualified: false,
        });
        if (!certificate64) throw new Error('no certificate was chosen');
        const [properties] = await call(plugin, 'GetCertificateProperties', {
            certificate64,
            propertyList: 'Subject,NotAfter,Thumbprint',
        });
        show('Certificate', `${properties.Subject}, valid until ${properties.NotAfter}`);
        const thumbprints = [properties.Thumbprint];
        const data64 = toBase64(text);

        state.textContent = 'Signing…';
        const [attached] = await call(plugin, 'SignData',
                                      {...store, thumbprints, data64, detached: false});
        show('SignData (attached)', attached);
        const [detached] = await call(plugin, 'SignData',
                                      {...store, thumbprints, data64, detached: true});
        show('SignData (detached)', detached);

        state.textContent = 'Encrypting…';
        const [message64] = await call(plugin, 'EncryptData', {...store, thumbprints, data64});
        show('EncryptData', message64);
        const [plain64] = await call(plugin, 'DecryptMessage', {...store, message64});
        show('DecryptMessage', fromBase64(plain64));
        window.demoSigned = {data64, attached, detached, message64, certificate64};
        state.textContent = 'Done.';
    } catch (e) {
        show('Signing', 'error: ' + e.message);
        state.textContent = 'The signing part did not complete.';
    }

    window.demoResults = shown;
    document.body.dataset.done = 'yes';
})();
