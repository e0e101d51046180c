// @quelt/gateway-client for the browser, built from bindings/js by `npm run page`; do not edit.

// src/generated/api.ts
var ErrorCode = {
  /** Parse error */
  ParseError: -32700,
  /** Invalid Request */
  InvalidRequest: -32600,
  /** Method not found */
  MethodNotFound: -32601,
  /** Invalid params: a missing, unknown or malformed parameter, an unknown reader, blocks outside one sector, a trailer refused */
  InvalidParams: -32602,
  /** Internal error */
  InternalError: -32603,
  /** the reader is busy with your earlier calls */
  ReaderBusy: -32e3,
  /** no card answered */
  NoCard: 1001,
  /** authentication refused */
  AuthFailed: 1002,
  /** the access bits, the authenticated sector or block 0 forbid the operation */
  NotPermitted: 1003,
  /** the block is not in value-block format */
  BadValueBlock: 1005,
  /** the reader refused the payload */
  BadArgument: 1006,
  /** the reader does not have this command */
  UnknownCommand: 1007,
  /** the reply was malformed */
  ErrFrame: 1032,
  /** no reply from the reader */
  ErrComm: 1033,
  /** the port could not be opened, configured or closed */
  ErrPort: 1034,
  /** an argument no frame can carry */
  ErrParam: 1035,
  /** the card has no NDEF application */
  NoNdef: 1270,
  /** the directory or the message is malformed */
  NdefData: 1271,
  /** the message does not fit the NDEF sectors */
  NoRoom: 1272,
  /** the NDEF sectors are read-only */
  ReadOnly: 1273,
  /** the card in the field is not the one named by uid */
  OtherCard: -32001
};

// src/index.ts
var GatewayError = class extends Error {
  constructor(error) {
    super(error.message);
    this.name = "GatewayError";
    this.code = error.code;
    this.data = error.data;
  }
};
var ConnectionError = class extends Error {
  constructor(message, closeCode) {
    super(message);
    this.name = "ConnectionError";
    this.closeCode = closeCode;
  }
};
var OPEN = 1;
function tokenProtocols(token) {
  if (!token)
    return [];
  const bytes = new TextEncoder().encode(token);
  let binary = "";
  for (const byte of bytes)
    binary += String.fromCharCode(byte);
  const base64 = btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return ["quelt", `quelt.bearer.${base64}`];
}
async function defaultWebSocket() {
  const global = globalThis.WebSocket;
  if (global)
    return global;
  const name = "ws";
  const module = await import(name);
  return module.WebSocket || module.default;
}
var GatewayClient = class {
  constructor(url, options = {}) {
    this.socket = null;
    this.pending = /* @__PURE__ */ new Map();
    this.nextId = 1;
    this.retryTimer = null;
    this.closed = false;
    this.handlers = /* @__PURE__ */ new Map();
    this.url = url;
    this.options = options;
    this.retryMs = this.backoff().initialMs;
    void Promise.resolve().then(() => this.open());
  }
  /** True while the WebSocket is open. */
  get connected() {
    return this.socket !== null && this.socket.readyState === OPEN;
  }
  /** The subprotocol the gateway selected ("quelt" where a token was offered, else ""). */
  get protocol() {
    return this.socket?.protocol ?? "";
  }
  backoff() {
    const option = this.options.reconnect;
    const given = typeof option === "object" ? option : {};
    return { initialMs: given.initialMs ?? 500, maxMs: given.maxMs ?? 1e4 };
  }
  token() {
    const token = this.options.token;
    return typeof token === "function" ? token() : token;
  }
  async open() {
    if (this.closed)
      return;
    let socket;
    try {
      const WebSocketClass = this.options.WebSocket ?? await defaultWebSocket();
      if (this.closed)
        return;
      socket = new WebSocketClass(this.url, tokenProtocols(this.token()));
    } catch (error) {
      this.closed = true;
      this.emit("close", { code: 1006, reason: String(error) });
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.retryMs = this.backoff().initialMs;
      this.emit("open");
    };
    socket.onmessage = (event) => this.receive(event.data);
    socket.onerror = () => {
    };
    socket.onclose = (event) => {
      if (this.socket !== socket)
        return;
      this.socket = null;
      this.failPending(new ConnectionError("the connection to the gateway closed", event.code));
      this.emit("close", { code: event.code, reason: event.reason });
      if (!this.closed && this.options.reconnect !== false) {
        this.retryTimer = setTimeout(() => {
          this.retryTimer = null;
          void this.open();
        }, this.retryMs);
        this.retryMs = Math.min(2 * this.retryMs, this.backoff().maxMs);
      } else {
        this.closed = true;
      }
    };
  }
  failPending(error) {
    const calls = new Set(this.pending.values());
    this.pending.clear();
    for (const call of calls)
      call.reject(error);
  }
  on(name, handler) {
    let set = this.handlers.get(name);
    if (!set)
      this.handlers.set(name, set = /* @__PURE__ */ new Set());
    set.add(handler);
    return this;
  }
  off(name, handler) {
    this.handlers.get(name)?.delete(handler);
    return this;
  }
  emit(name, argument) {
    for (const handler of [...this.handlers.get(name) ?? []]) {
      try {
        handler(argument);
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  }
  /** Calls a method; resolves with its result or rejects with a GatewayError (or a ConnectionError). */
  call(method, ...args) {
    const [params, options] = args;
    const id = this.nextId++;
    return this.send([{ jsonrpc: "2.0", id, method, params: params ?? {} }], [id], options?.onProgress).then(
      (answers) => {
        const answer = answers.get(id);
        if (answer.error)
          throw answer.error;
        return answer.result;
      }
    );
  }
  /** Sends calls as one JSON-RPC batch; resolves with an answer for each, in the order of the calls. */
  batch(calls) {
    if (calls.length === 0)
      return Promise.resolve([]);
    const ids = calls.map(() => this.nextId++);
    const messages = calls.map((call, index) => ({
      jsonrpc: "2.0",
      id: ids[index],
      method: call.method,
      params: call.params ?? {}
    }));
    return this.send(messages, ids, void 0, true).then((answers) => ids.map((id) => {
      const answer = answers.get(id);
      return answer.error ? { ok: false, error: answer.error } : { ok: true, result: answer.result };
    }));
  }
  send(messages, ids, onProgress, batch = false) {
    return new Promise((resolve, reject) => {
      const socket = this.socket;
      if (!socket || socket.readyState !== OPEN) {
        reject(new ConnectionError("not connected to the gateway"));
        return;
      }
      const call = { ids, answers: /* @__PURE__ */ new Map(), resolve, reject, onProgress };
      for (const id of ids)
        this.pending.set(id, call);
      socket.send(JSON.stringify(batch ? messages : messages[0]));
    });
  }
  receive(data) {
    const text = typeof data === "string" ? data : new TextDecoder().decode(data);
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    for (const part of Array.isArray(message) ? message : [message])
      if (part && typeof part === "object")
        this.take(part);
  }
  take(message) {
    if (typeof message.method === "string" && !("id" in message)) {
      const params = message.params ?? {};
      const call2 = typeof params.id === "number" ? this.pending.get(params.id) : void 0;
      if (call2?.onProgress && message.method.endsWith(".progress"))
        call2.onProgress(params);
      this.emit(message.method, params);
      return;
    }
    const error = message.error;
    if (message.id === null && error) {
      const waiting = [...new Set(this.pending.values())];
      if (waiting.length !== 1)
        return;
      for (const id of waiting[0].ids)
        if (!waiting[0].answers.has(id))
          this.settle(waiting[0], id, { error: new GatewayError(error) });
      return;
    }
    const call = typeof message.id === "number" ? this.pending.get(message.id) : void 0;
    if (call)
      this.settle(
        call,
        message.id,
        error ? { error: new GatewayError(error) } : { result: message.result }
      );
  }
  settle(call, id, answer) {
    this.pending.delete(id);
    call.answers.set(id, answer);
    if (call.answers.size === call.ids.length)
      call.resolve(call.answers);
  }
  /** Closes the connection for good: calls still waiting reject, no attempt to connect again. */
  close() {
    this.closed = true;
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
    const socket = this.socket;
    if (!socket)
      return Promise.resolve();
    return new Promise((resolve) => {
      const previous = socket.onclose;
      socket.onclose = (event) => {
        previous?.call(socket, event);
        resolve();
      };
      socket.close(1e3);
    });
  }
  /** Resolves once the connection is open; rejects if it closes first (a refused token, no gateway). */
  opened() {
    if (this.connected)
      return Promise.resolve(this);
    if (this.closed)
      return Promise.reject(new ConnectionError(`the connection to ${this.url} is closed`));
    return new Promise((resolve, reject) => {
      const onOpen = () => {
        this.off("open", onOpen);
        this.off("close", onClose);
        resolve(this);
      };
      const onClose = (event) => {
        this.off("open", onOpen);
        this.off("close", onClose);
        reject(new ConnectionError(
          `could not connect to ${this.url}${event.reason ? `: ${event.reason}` : ""}`,
          event.code
        ));
      };
      this.on("open", onOpen);
      this.on("close", onClose);
    });
  }
};
async function connect(url, options = {}) {
  const client = new GatewayClient(url, options);
  try {
    return await client.opened();
  } catch (error) {
    await client.close();
    throw error;
  }
}
export {
  ConnectionError,
  ErrorCode,
  GatewayClient,
  GatewayError,
  connect,
  tokenProtocols
};
