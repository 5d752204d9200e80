// Relays each page connection of the content script to a native-messaging host process of
// its own. The page's origin is taken from the browser's record of the sender, never from
// what the page says.
'use strict';

const HOST_NAME = 'tesmar.tesmarbrowserplugin';
// Every connection is a host process: a page (any page, allowed or not) gets this many at
// once in each frame. A portal needs one, a few for several plug-in objects side by side.
const MAX_CONNECTIONS_PER_FRAME = 8;
const openPerFrame = new Map();  // "tab/frame" -> connections open

chrome.runtime.onConnect.addListener((port) => {
    const sender = port.sender;
    if (port.name !== 'tesmar' || !sender || !sender.origin || sender.id !== chrome.runtime.id) {
        port.disconnect();
        return;
    }
    const frame = `${sender.tab ? sender.tab.id : -1}/${sender.frameId}`;
    const count = openPerFrame.get(frame) || 0;
    if (count >= MAX_CONNECTIONS_PER_FRAME) {
        port.postMessage({tesmar: 'refused', limit: MAX_CONNECTIONS_PER_FRAME});
        port.disconnect();
        return;
    }
    openPerFrame.set(frame, count + 1);
    const origin = sender.origin;
    let open = true;
    let counted = true;
    const release = () => {
        if (!counted) return;
        counted = false;
        const left = openPerFrame.get(frame) - 1;
        if (left > 0)
            openPerFrame.set(frame, left);
        else
            openPerFrame.delete(frame);
    };
    const native = chrome.runtime.connectNative(HOST_NAME);

    native.onMessage.addListener((message) => {
        if (open) port.postMessage(message);
    });
    native.onDisconnect.addListener(() => {
        const error = chrome.runtime.lastError;
        release();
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
        release();
        native.disconnect();
    });
});
