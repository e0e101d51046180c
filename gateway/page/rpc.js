// The page's connection to the gateway: JSON-RPC 2.0 over the WebSocket at /api of the page's own origin,
// opened again after it closes.

// The subprotocols that carry a token, since a browser cannot set headers on a WebSocket: the token in
// base64url without padding, offered together with "quelt".
function protocolsFor(token) {
    if (!token)
        return [];
    const bytes = new TextEncoder().encode(token);
    const base64 = btoa(String.fromCharCode(...bytes));
    return ["quelt", "quelt.bearer." + base64.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "")];
}

export class RpcError extends Error {
    constructor(error) {
        super(error.message);
        this.code = error.code;
        this.data = error.data;
    }
}

export class Gateway {
    // token(): the token to present, read again for each attempt to connect. handlers: onOpen(), onClose(),
    // onNotification(method, params).
    constructor(token, handlers) {
        this.token = token;
        this.handlers = handlers;
        this.pending = new Map(); // id -> {resolve, reject, onProgress}
        this.nextId = 1;
        this.retryMs = 500;
        this.socket = null;
        this.open();
    }

    open() {
        const scheme = location.protocol === "https:" ? "wss:" : "ws:";
        const socket = new WebSocket(`${scheme}//${location.host}/api`, protocolsFor(this.token()));
        this.socket = socket;
        socket.onopen = () => {
            this.retryMs = 500;
            this.handlers.onOpen();
        };
        socket.onmessage = (event) => this.receive(event.data);
        socket.onclose = () => {
            this.socket = null;
            for (const call of this.pending.values())
                call.reject(new RpcError({ code: 0, message: "the connection to the gateway closed" }));
            this.pending.clear();
            this.handlers.onClose();
            // Back off to at most 10 s between attempts while the gateway is away.
            setTimeout(() => this.open(), this.retryMs);
            this.retryMs = Math.min(2 * this.retryMs, 10000);
        };
    }

    get connected() {
        return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
    }

    // The call's result, or an RpcError. onProgress(params) gets the progress notifications of this call.
    call(method, params, onProgress = null) {
        if (!this.connected)
            return Promise.reject(new RpcError({ code: 0, message: "not connected to the gateway" }));
        const id = this.nextId++;
        return new Promise((resolve, reject) => {
            this.pending.set(id, { resolve, reject, onProgress });
            this.socket.send(JSON.stringify({ jsonrpc: "2.0", id, method, params: params || {} }));
        });
    }

    receive(text) {
        let message;
        try {
            message = JSON.parse(text);
        } catch {
            return; // the gateway sends JSON only; anything else is no message of ours
        }
        if (message.method) {
            const params = message.params || {};
            const call = params.id !== undefined ? this.pending.get(params.id) : undefined;
            if (message.method.endsWith(".progress") && call && call.onProgress)
                call.onProgress(params);
            else
                this.handlers.onNotification(message.method, params);
            return;
        }
        const call = this.pending.get(message.id);
        if (!call)
            return;
        this.pending.delete(message.id);
        if (message.error)
            call.reject(new RpcError(message.error));
        else
            call.resolve(message.result);
    }
}
