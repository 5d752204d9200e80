// The page's client of the Tesmar signature plug-in: gives a portal page the plug-in object
// through the browser extension and the native-messaging host.
//
//   const plugin = await TesmarPlugin.create();
//   const version = await plugin.Version;                 // properties read as promises
//   plugin.SignData({ data64, thumbprints, ... },          // methods as the plug-in has them
//                   { success(cms) {}, error(text) {}, progress(percent) {} });
//   await plugin.Test();                                   // a script error rejects
//   TesmarPlugin.destroy(plugin);
'use strict';

(function(global) {
const MIME_TYPE = 'application/x-TesmarBrowserPlugin';
// Every piece of a long message stays well under the browser's frame limit.
const PIECE_BYTES = 512 * 1024;
const SAFE_TEXT = /^[\x20\x21\x23-\x5b\x5d-\x7e]*$/;
// V8's longest string: no message to or from the plug-in can be longer.
const MAX_TEXT = 2 ** 29 - 24;

let nextConnectionId = 1;
const connections = new Map();
const proxies = new WeakMap();  // plug-in object proxy -> { connection, objId }
let extensionReady = false;
const readyWaiters = [];

function post(request) {
    window.postMessage({tesmarToExtension: request}, '*');
}

window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const message = event.data && event.data.tesmarToPage;
    if (!message || typeof message !== 'object') return;
    if (message.type === 'ready') {
        extensionReady = true;
        readyWaiters.splice(0).forEach((resolve) => resolve());
        return;
    }
    const connection = connections.get(message.id);
    if (!connection) return;
    if (message.type === 'message') connection.receive(message.message);
    if (message.type === 'disconnected') connection.lost(message.error);
    if (message.type === 'refused') connection.refused(message.limit);
});

function waitForExtension(timeout) {
    if (extensionReady) return Promise.resolve();
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
            reject(new Error('The Tesmar browser extension is not installed'));
        }, timeout);
        readyWaiters.push(() => {
            clearTimeout(timer);
            resolve();
        });
        post({type: 'hello'});
    });
}

class PluginError extends Error {
    constructor(kind, message) {
        super(message);
        this.name = 'PluginError';
        this.kind = kind;
    }
}

// UTF-8 size of a piece of text once it is written inside a JSON string.
function escapedSize(text, from, to) {
    let size = 0;
    for (let i = from; i < to; ++i) {
        const c = text.charCodeAt(i);
        if (c === 0x22 || c === 0x5c || c === 8 || c === 9 || c === 10 || c === 12 || c === 13) {
            size += 2;
        } else if (c < 0x20) {
            size += 6;
        } else if (c < 0x80) {
            size += 1;
        } else if (c < 0x800) {
            size += 2;
        } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < to) {
            const d = text.charCodeAt(i + 1);
            if (d >= 0xdc00 && d <= 0xdfff) {
                size += 4;
                ++i;
            } else {
                size += 6;
            }
        } else if (c >= 0xd800 && c <= 0xdfff) {
            size += 6;
        } else {
            size += 3;
        }
    }
    return size;
}

// Splits a message text into pieces of at most PIECE_BYTES, never inside a character.
function splitText(text) {
    const pieces = [];
    let start = 0;
    while (start < text.length || pieces.length === 0) {
        let end = Math.min(text.length, start + PIECE_BYTES);
        if (!SAFE_TEXT.test(text.slice(start, end))) {
            end = start;
            let size = 0;
            while (end < text.length) {
                let next = end + 1;
                const c = text.charCodeAt(end);
                if (c >= 0xd800 && c <= 0xdbff && next < text.length) {
                    const d = text.charCodeAt(next);
                    if (d >= 0xdc00 && d <= 0xdfff) ++next;
                }
                const cost = escapedSize(text, end, next);
                if (size + cost > PIECE_BYTES) break;
                size += cost;
                end = next;
            }
        }
        pieces.push(text.slice(start, end));
        start = end;
        if (start >= text.length) break;
    }
    return pieces;
}

function hasFunction(value, seen = new Set()) {
    if (typeof value === 'function') return true;
    if (!value || typeof value !== 'object' || seen.has(value)) return false;
    seen.add(value);
    return Object.keys(value).some((key) => hasFunction(value[key], seen));
}

function toBase64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
}

function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
}

// Plain data inside a value sent by value: the message's JSON text leaves out undefined and
// functions, so the value goes as it is, without a copy of page data.
function plain(value) {
    return value === undefined ? null : value;
}

function tooLarge() {
    return new PluginError(
        'too_large',
        'The data is too large: a message to the plug-in takes at most ' + MAX_TEXT + ' characters');
}

// The callback object of a member call: its last argument with an error function.
function callbackOf(args) {
    for (let i = args.length - 1; i >= 0; --i) {
        let arg = args[i];
        if (arg && typeof arg === 'object' && arg[BY_REFERENCE]) arg = arg[BY_REFERENCE];
        if (arg && typeof arg.error === 'function') return arg;
    }
    return null;
}

const BY_REFERENCE = Symbol('tesmar.byReference');

class Connection {
    constructor(id) {
        this.id = id;
        this.nextCmdId = 1;
        this.pending = new Map();  // cmdId -> { resolve, reject }
        this.controlWaiters = [];
        this.pieces = new Map();    // "cmd:N" / "resp:N" -> { count, parts }
        this.exported = new Map();  // objId -> page object
        this.nextObjId = 1;
        this.spawnId = null;
        this.closed = null;
        this.released = new FinalizationRegistry((objId) => {
            if (!this.closed && this.spawnId !== null) {
                this.command(['RelObj', this.spawnId, objId]).catch(() => {});
            }
        });
    }

    send(message) {
        if (this.closed) throw new PluginError('disconnected', this.closed);
        post({type: 'message', id: this.id, message});
    }

    control(request) {
        return new Promise((resolve, reject) => {
                   this.controlWaiters.push({resolve, reject});
                   try {
                       this.send(request);
                   } catch (e) {
                       this.controlWaiters.pop();
                       reject(e);
                   }
               })
            .then((answer) => {
                if (answer.status !== 'success') {
                    throw new PluginError('control', answer.message || 'The plug-in host refused');
                }
                return answer;
            });
    }

    envelope(type, cmdId, array) {
        const pieces = splitText(JSON.stringify(array));
        pieces.forEach((msg, k) => {
            this.send({cmdId, type, colonyId: 0, c: pieces.length, n: k + 1, msg});
        });
    }

    // A command to the plug-in; resolves with the answer's value.
    command(array) {
        return new Promise((resolve, reject) => {
            const cmdId = this.nextCmdId++;
            this.pending.set(cmdId, {resolve, reject});
            try {
                this.envelope('cmd', cmdId, array);
            } catch (e) {
                this.pending.delete(cmdId);
                reject(e);
            }
        });
    }

    receive(message) {
        if (!message || typeof message !== 'object') return;
        if (message.status !== undefined) {
            const waiter = this.controlWaiters.shift();
            if (waiter) waiter.resolve(message);
            return;
        }
        if (typeof message.cmdId !== 'number' || typeof message.msg !== 'string') return;
        const key = message.type + ':' + message.cmdId;
        const count = message.c || 1;
        let entry = this.pieces.get(key);
        if (!entry) {
            entry = {count, parts: []};
            this.pieces.set(key, entry);
        }
        entry.parts.push(message.msg);
        if (entry.parts.length < entry.count) return;
        this.pieces.delete(key);
        let body;
        try {
            body = JSON.parse(entry.parts.join(''));
        } catch (e) {
            body = e instanceof RangeError ?
                ['error', {error: 'too_large', message: tooLarge().message}] :
                ['error', {error: 'invalid_json', message: String(e)}];
        }
        if (message.type === 'resp')
            this.answered(message.cmdId, body);
        else
            this.serve(message.cmdId, body);
    }

    answered(cmdId, body) {
        const waiter = this.pending.get(cmdId);
        if (!waiter) return;
        this.pending.delete(cmdId);
        if (Array.isArray(body) && body[0] === 'success') {
            try {
                waiter.resolve(this.decode(body[1]));
            } catch (e) {
                waiter.reject(e);
            }
        } else {
            const detail = (Array.isArray(body) && body[1]) || {};
            waiter.reject(
                new PluginError(detail.error || 'error', detail.message || 'Unknown error'));
        }
    }

    // A command of the plug-in on one of the page's objects.
    async serve(cmdId, body) {
        let answer;
        try {
            answer = ['success', this.encode(await this.perform(body))];
        } catch (e) {
            const error = e instanceof Error ? e : new Error(String(e));
            answer = ['error', {error: error.name || 'Error', message: error.message}];
        }
        if (!this.closed) this.envelope('resp', cmdId, answer);
    }

    async perform(body) {
        if (!Array.isArray(body) || typeof body[0] !== 'string') {
            throw new PluginError('bad_command', 'A command is an array');
        }
        const [name, spawnId, objId, member] = body;
        if (spawnId !== this.spawnId) throw new PluginError('invalid_id', 'Unknown spawn');
        if (!this.exported.has(objId)) throw new PluginError('invalid_id', 'Unknown object');
        const obj = this.exported.get(objId);
        switch (name) {
            case 'Invoke': {
                const fn = member === '' ? obj : obj[member];
                if (typeof fn !== 'function') {
                    throw new PluginError('invalid_member', String(member) + ' is not a function');
                }
                const args = Array.isArray(body[4]) ? body[4].map((v) => this.decode(v)) : [];
                return await fn.apply(obj, args);
            }
            case 'GetP':
                return obj[member];
            case 'SetP':
                obj[member] = this.decode(body[4]);
                return null;
            case 'DelP':
                delete obj[member];
                return null;
            case 'Enum':
                return memberNames(obj);
            case 'RelObj':
                this.exported.delete(objId);
                return null;
            default:
                throw new PluginError('unknown_command', 'Unknown command ' + name);
        }
    }

    encode(value) {
        if (value === undefined || value === null) return null;
        if (typeof value === 'number') return Number.isFinite(value) ? value : null;
        if (typeof value === 'boolean' || typeof value === 'string') return value;
        if (typeof value === 'bigint') return Number(value);
        if (proxies.has(value)) {
            throw new PluginError('invalid_value', 'A plug-in object cannot be passed back');
        }
        if (value instanceof ArrayBuffer) value = new Uint8Array(value);
        if (ArrayBuffer.isView(value)) {
            const bytes = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
            return {$type: 'binary', data: toBase64(bytes)};
        }
        if (typeof value === 'object' && value[BY_REFERENCE])
            value = value[BY_REFERENCE];
        else if (!hasFunction(value))
            return {$type: 'json', data: plain(value)};
        const objId = this.nextObjId++;
        this.exported.set(objId, value);
        return {$type: 'ref', data: [this.spawnId, objId]};
    }

    decode(value) {
        if (value === null || typeof value !== 'object') return value;
        switch (value.$type) {
            case 'json':
                return value.data;
            case 'binary':
                return fromBase64(value.data);
            case 'ref':
                return this.proxy(value.data[1]);
            default:
                throw new PluginError('invalid_value', 'Unknown value from the plug-in');
        }
    }

    // A plug-in object: member reads are promises, member calls are calls.
    proxy(objId) {
        const connection = this;
        const member = (name) => {
            const call = (...args) => connection.invoke(objId, name, args);
            call.then = (onValue, onError) =>
                connection.command(['GetP', connection.spawnId, objId, name])
                    .then(onValue, onError);
            call.catch = (onError) => call.then(undefined, onError);
            return call;
        };
        const proxy = new Proxy({}, {
            get(target, name) {
                if (typeof name !== 'string' || name === 'then') return undefined;
                return member(name);
            },
            set(target, name, value) {
                if (typeof name !== 'string') return false;
                connection
                    .command(['SetP', connection.spawnId, objId, name, connection.encode(value)])
                    .catch(() => {});
                return true;
            },
            deleteProperty(target, name) {
                if (typeof name !== 'string') return false;
                connection.command(['DelP', connection.spawnId, objId, name]).catch(() => {});
                return true;
            },
        });
        proxies.set(proxy, {connection, objId});
        if (objId !== 0) this.released.register(proxy, objId);
        return proxy;
    }

    // A call too large for the road is answered once, through its callback object's error,
    // as the plug-in answers a call that fails.
    invoke(objId, name, args) {
        const firstExported = this.nextObjId;
        let lastExported = firstExported;
        let sent;
        try {
            const encoded = args.map((a) => this.encode(a));
            lastExported = this.nextObjId;
            sent = this.command(['Invoke', this.spawnId, objId, name, encoded]);
        } catch (e) {
            sent = Promise.reject(e);
        }
        return sent.catch((e) => {
            const failure = e instanceof RangeError ? tooLarge() : e;
            const callback = callbackOf(args);
            if (!(failure instanceof PluginError) || failure.kind !== 'too_large' || !callback)
                throw failure;
            // The plug-in never got the objects sent with the call.
            for (let id = firstExported; id < lastExported; ++id) this.exported.delete(id);
            callback.error(failure.message);
            return null;
        });
    }

    lost(error) {
        this.end(new PluginError(
            'disconnected', 'The plug-in host is gone' + (error ? ': ' + error : '')));
    }

    // The extension starts no more hosts for this frame.
    refused(limit) {
        this.end(new PluginError(
            'refused',
            'Too many plug-in objects are open on this page (at most ' + limit +
                ' in a frame): destroy one before creating another'));
    }

    end(failure) {
        if (this.closed) return;
        this.closed = failure.message;
        connections.delete(this.id);
        this.pending.forEach((waiter) => waiter.reject(failure));
        this.pending.clear();
        this.controlWaiters.splice(0).forEach((waiter) => waiter.reject(failure));
        this.exported.clear();
    }

    close() {
        if (this.closed) return;
        post({type: 'disconnect', id: this.id});
        this.lost('');
    }
}

function memberNames(obj) {
    const names = new Set();
    for (let o = obj; o && o !== Object.prototype && o !== Function.prototype;) {
        Object.getOwnPropertyNames(o).forEach((name) => {
            if (name !== 'constructor') names.add(name);
        });
        o = Object.getPrototypeOf(o);
    }
    return Array.from(names);
}

const TesmarPlugin = {
    // Starts the plug-in for this page: a host process of its own, one plug-in instance.
    async create(options = {}) {
        const mimetype = options.mimetype || MIME_TYPE;
        await waitForExtension(options.timeout || 5000);
        const connection = new Connection(nextConnectionId++);
        connections.set(connection.id, connection);
        post({type: 'connect', id: connection.id});
        try {
            await connection.control({cmd: 'create', mimetype});
            connection.spawnId = await connection.command(['New', mimetype, options.params || {}]);
        } catch (e) {
            connection.close();
            throw e;
        }
        return connection.proxy(0);
    },

    // Ends the plug-in instance and its host process.
    destroy(plugin) {
        const entry = proxies.get(plugin);
        if (!entry) return;
        const {connection} = entry;
        if (connection.closed) return;
        connection.command(['Destroy', connection.spawnId])
            .catch(() => {})
            .then(() => connection.close());
    },

    // Sends an object by reference, so that the plug-in reads it through the page.
    byReference(obj) {
        return {[BY_REFERENCE]: obj};
    },

    PluginError,
};

global.TesmarPlugin = TesmarPlugin;
})(typeof window !== 'undefined' ? window : globalThis);
