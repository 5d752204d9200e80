// Relays each page connection of the content script to a native-messaging host process of
// its own. The page's origin is taken from the browser's record of the sender, never from
// what the page says.
'use strict';

const HOST_NAME = 'tesmar.tesmarbrowserplugin';

chrome.runtime.onConnect.addListener((port) => {
    const sender = port.sender;
    if (port.name !== 'tesmar' || !sender || !sender.origin || sender.id !== chrome.runtime.id) {
        port.disconnect();
        return;
    }
    const origin = sender.origin;
    let open = true;
    const native = chrome.runtime.connectNative(HOST_NAME);

    native.onMessage.addListener((message) => {
        if (open) port.postMessage(message);
    });
    native.onDisconnect.addListener(() => {
        const error = chrome.runtime.lastError;
        if (open) {
            port.postMessage({tesmar: 'disconnected', error: error ? error.message : ''});
            port.disconnect();
            open = false;
        }
    });

    port.onMessage.addListener((message) => {
        if (!message || typeof message !== 'object') return;
        if (message.cmd === 'create') message.origin = origin;
        native.postMessage(message);
    });
    port.onDisconnect.addListener(() => {
        open = false;
        native.disconnect();
    });
});
