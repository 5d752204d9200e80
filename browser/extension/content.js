// Carries messages between the page's client script and the extension. Only messages that
// the page's own window posted are taken; the page cannot name an origin.
'use strict';

(() => {
    const ports = new Map();

    function toPage(message) {
        window.postMessage({tesmarToPage: message}, '*');
    }

    function connect(id) {
        if (ports.has(id)) return;
        const port = chrome.runtime.connect({name: 'tesmar'});
        ports.set(id, port);
        port.onMessage.addListener((message) => {
            if (message && message.tesmar === 'disconnected') {
                ports.delete(id);
                toPage({type: 'disconnected', id, error: message.error});
                return;
            }
            if (message && message.tesmar === 'refused') {
                ports.delete(id);
                toPage({type: 'refused', id, limit: message.limit});
                return;
            }
            toPage({type: 'message', id, message});
        });
        port.onDisconnect.addListener(() => {
            if (!ports.delete(id)) return;
            const error = chrome.runtime.lastError;
            toPage({type: 'disconnected', id, error: error ? error.message : ''});
        });
    }

    window.addEventListener('message', (event) => {
        if (event.source !== window) return;
        const request = event.data && event.data.tesmarToExtension;
        if (!request || typeof request !== 'object') return;
        const id = request.id;
        if (typeof id !== 'number' && request.type !== 'hello') return;
        switch (request.type) {
            case 'hello':
                toPage({type: 'ready'});
                break;
            case 'connect':
                connect(id);
                break;
            case 'message': {
                const port = ports.get(id);
                const message = request.message;
                if (!port || !message || typeof message !== 'object') return;
                if (message.cmd !== undefined) delete message.origin;
                port.postMessage(message);
                break;
            }
            case 'disconnect': {
                const port = ports.get(id);
                if (port) {
                    ports.delete(id);
                    port.disconnect();
                }
                break;
            }
        }
    });

    toPage({type: 'ready'});
})();
