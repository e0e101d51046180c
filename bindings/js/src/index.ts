// A client of quelt-gateway's API: JSON-RPC 2.0 over the WebSocket at /api, typed by the OpenRPC document's
// methods and notifications (src/generated/api.ts), opened again with back-off when the connection drops.
import type { ErrorData, Methods, Notifications } from "./generated/api.js";

export * from "./generated/api.js";

export type MethodName = keyof Methods;
export type NotificationName = keyof Notifications;
export type Params<M extends MethodName> = Methods[M]["params"];
export type Result<M extends MethodName> = Methods[M]["result"];

/** An error the gateway answered with: a JSON-RPC code (-32700 to -32000) or a library status (1000 and up). */
export class GatewayError extends Error {
    readonly code: number;
    readonly data: ErrorData | unknown;

    constructor(error: { code: number; message: string; data?: unknown }) {
        super(error.message);
        this.name = "GatewayError";
        this.code = error.code;
        this.data = error.data;
    }
}

/** The connection failed, closed while a call waited, or is not open: the call may or may not have run. */
export class ConnectionError extends Error {
    /** The WebSocket's close code, where it closed (1006 where it never opened or dropped without a close). */
    readonly closeCode?: number;

    constructor(message: string, closeCode?: number) {
        super(message);
        this.name = "ConnectionError";
        this.closeCode = closeCode;
    }
}

/** Back-off between attempts to connect again: initialMs, doubled after each failed attempt up to maxMs. */
export interface ReconnectOptions {
    initialMs?: number;
    maxMs?: number;
}

/** The part of the WebSocket interface the client uses: the browser's, Node's (22 and up) and `ws`'s. */
export interface WebSocketLike {
    readonly readyState: number;
    readonly protocol: string;
    onopen: ((event: unknown) => void) | null;
    onclose: ((event: { code: number; reason: string }) => void) | null;
    onerror: ((event: unknown) => void) | null;
    onmessage: ((event: { data: unknown }) => void) | null;
    send(data: string): void;
    close(code?: number, reason?: string): void;
}

export type WebSocketConstructor = new (url: string, protocols?: string | string[]) => WebSocketLike;

export interface ClientOptions {
    /** The gateway's token, or a function giving it (read again at each attempt); null or "" for none. */
    token?: string | null | (() => string | null | undefined);
    /** The WebSocket class: the global one by default, else (in Node) the `ws` package, imported when needed. */
    WebSocket?: WebSocketConstructor;
    /** Connect again after the connection drops (default true, 500 ms doubling to 10 s); false never does. */
    reconnect?: boolean | ReconnectOptions;
}

export interface CallOptions<P = unknown> {
    /** The progress notifications (card.dump.progress, card.keys.progress) of this call. */
    onProgress?: (params: P) => void;
}

/** One call of a batch. */
export type BatchCall = { [M in MethodName]: { method: M; params?: Params<M> } }[MethodName];

/** One answer of a batch, in the order of the calls. */
export type BatchAnswer<C extends BatchCall> =
    | { ok: true; result: Result<C["method"]> }
    | { ok: false; error: GatewayError };

type ConnectionEvents = { open: () => void; close: (event: { code: number; reason: string }) => void };
type NotificationHandler<N extends NotificationName> = (params: Notifications[N]) => void;

interface Pending {
    // The ids of the call or of a batch's calls; a batch settles when all have come.
    ids: number[];
    answers: Map<number, { result?: unknown; error?: GatewayError }>;
    resolve: (answers: Map<number, { result?: unknown; error?: GatewayError }>) => void;
    reject: (error: Error) => void;
    onProgress?: (params: never) => void;
}

const OPEN = 1;

/** The subprotocols that carry a token: the token in base64url without padding, offered together with "quelt". */
export function tokenProtocols(token: string | null | undefined): string[] {
    if (!token)
        return [];
    const bytes = new TextEncoder().encode(token);
    let binary = "";
    for (const byte of bytes)
        binary += String.fromCharCode(byte);
    const base64 = btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
    return ["quelt", `quelt.bearer.${base64}`];
}

async function defaultWebSocket(): Promise<WebSocketConstructor> {
    const global = (globalThis as { WebSocket?: WebSocketConstructor }).WebSocket;
    if (global)
        return global;
    // Node before 22 has no WebSocket of its own: `ws` is an optional peer dependency. The name is held in a
    // variable so that a browser bundle leaves the import alone.
    const name = "ws";
    const module = await import(name);
    return (module.WebSocket || module.default) as WebSocketConstructor;
}

export class GatewayClient {
    readonly url: string;
    private readonly options: ClientOptions;
    private socket: WebSocketLike | null = null;
    private readonly pending = new Map<number, Pending>();
    private nextId = 1;
    private retryMs: number;
    private retryTimer: ReturnType<typeof setTimeout> | null = null;
    private closed = false;
    private readonly handlers = new Map<string, Set<(arg: never) => void>>();

    constructor(url: string, options: ClientOptions = {}) {
        this.url = url;
        this.options = options;
        this.retryMs = this.backoff().initialMs;
        // After the constructor returns, so that handlers given to on() right after it hear the first attempt's
        // events, a failure to construct the WebSocket included.
        void Promise.resolve().then(() => this.open());
    }

    /** True while the WebSocket is open. */
    get connected(): boolean {
        return this.socket !== null && this.socket.readyState === OPEN;
    }

    /** The subprotocol the gateway selected ("quelt" where a token was offered, else ""). */
    get protocol(): string {
        return this.socket?.protocol ?? "";
    }

    private backoff(): Required<ReconnectOptions> {
        const option = this.options.reconnect;
        const given = typeof option === "object" ? option : {};
        return { initialMs: given.initialMs ?? 500, maxMs: given.maxMs ?? 10000 };
    }

    private token(): string | null | undefined {
        const token = this.options.token;
        return typeof token === "function" ? token() : token;
    }

    private async open(): Promise<void> {
        if (this.closed)
            return;
        let socket: WebSocketLike;
        try {
            const WebSocketClass = this.options.WebSocket ?? (await defaultWebSocket());
            if (this.closed)
                return;
            socket = new WebSocketClass(this.url, tokenProtocols(this.token()));
        } catch (error) {
            // No WebSocket to be had, or an address it refuses: nothing another attempt would change.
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
        socket.onerror = () => {}; // a close follows every error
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

    private failPending(error: Error): void {
        const calls = new Set(this.pending.values());
        this.pending.clear();
        for (const call of calls)
            call.reject(error);
    }

    /** Handlers of a notification, or of the connection's opening ("open", again after each reconnect) and
     *  closing ("close"). */
    on<N extends NotificationName>(name: N, handler: NotificationHandler<N>): this;
    on<E extends keyof ConnectionEvents>(name: E, handler: ConnectionEvents[E]): this;
    on(name: string, handler: (arg: never) => void): this {
        let set = this.handlers.get(name);
        if (!set)
            this.handlers.set(name, (set = new Set()));
        set.add(handler);
        return this;
    }

    off<N extends NotificationName>(name: N, handler: NotificationHandler<N>): this;
    off<E extends keyof ConnectionEvents>(name: E, handler: ConnectionEvents[E]): this;
    off(name: string, handler: (arg: never) => void): this {
        this.handlers.get(name)?.delete(handler);
        return this;
    }

    private emit(name: string, argument?: unknown): void {
        for (const handler of [...(this.handlers.get(name) ?? [])]) {
            try {
                (handler as (arg: unknown) => void)(argument);
            } catch (error) {
                // A handler's fault is its own: the others, and the client, go on.
                setTimeout(() => {
                    throw error;
                });
            }
        }
    }

    /** Calls a method; resolves with its result or rejects with a GatewayError (or a ConnectionError). */
    call<M extends MethodName>(
        method: M,
        ...args: {} extends Params<M>
            ? [params?: Params<M>, options?: CallOptions<ProgressOf<M>>]
            : [params: Params<M>, options?: CallOptions<ProgressOf<M>>]
    ): Promise<Result<M>> {
        const [params, options] = args;
        const id = this.nextId++;
        return this.send([{ jsonrpc: "2.0", id, method, params: params ?? {} }], [id], options?.onProgress).then(
            (answers) => {
                const answer = answers.get(id)!;
                if (answer.error)
                    throw answer.error;
                return answer.result as Result<M>;
            });
    }

    /** Sends calls as one JSON-RPC batch; resolves with an answer for each, in the order of the calls. */
    batch<C extends BatchCall>(calls: readonly C[]): Promise<BatchAnswer<C>[]> {
        if (calls.length === 0)
            return Promise.resolve([]); // JSON-RPC has no empty batch: nothing to send
        const ids = calls.map(() => this.nextId++);
        const messages = calls.map((call, index) => ({
            jsonrpc: "2.0" as const,
            id: ids[index],
            method: call.method,
            params: call.params ?? {},
        }));
        return this.send(messages, ids, undefined, true).then((answers) =>
            ids.map((id) => {
                const answer = answers.get(id)!;
                return answer.error ? { ok: false as const, error: answer.error }
                                    : { ok: true as const, result: answer.result as Result<C["method"]> };
            }));
    }

    private send(messages: object[], ids: number[], onProgress?: (params: never) => void, batch = false) {
        return new Promise<Map<number, { result?: unknown; error?: GatewayError }>>((resolve, reject) => {
            const socket = this.socket;
            if (!socket || socket.readyState !== OPEN) {
                reject(new ConnectionError("not connected to the gateway"));
                return;
            }
            const call: Pending = { ids, answers: new Map(), resolve, reject, onProgress };
            for (const id of ids)
                this.pending.set(id, call);
            socket.send(JSON.stringify(batch ? messages : messages[0]));
        });
    }

    private receive(data: unknown): void {
        const text = typeof data === "string" ? data : new TextDecoder().decode(data as ArrayBuffer);
        let message: unknown;
        try {
            message = JSON.parse(text);
        } catch {
            return; // the gateway sends JSON only; anything else is no message of ours
        }
        for (const part of Array.isArray(message) ? message : [message])
            if (part && typeof part === "object")
                this.take(part as { [key: string]: unknown });
    }

    private take(message: { [key: string]: unknown }): void {
        if (typeof message.method === "string" && !("id" in message)) {
            const params = (message.params ?? {}) as { id?: unknown };
            const call = typeof params.id === "number" ? this.pending.get(params.id) : undefined;
            if (call?.onProgress && message.method.endsWith(".progress"))
                call.onProgress(params as never);
            this.emit(message.method, params);
            return;
        }
        const error = message.error as { code: number; message: string; data?: unknown } | undefined;
        // An answer with a null id is to a message the gateway could not read (nested too deep, say), of which
        // nothing ran; where only one call or batch waits, it is that one's, every call of it.
        if (message.id === null && error) {
            const waiting = [...new Set(this.pending.values())];
            if (waiting.length !== 1)
                return;
            for (const id of waiting[0].ids)
                if (!waiting[0].answers.has(id))
                    this.settle(waiting[0], id, { error: new GatewayError(error) });
            return;
        }
        const call = typeof message.id === "number" ? this.pending.get(message.id) : undefined;
        if (call)
            this.settle(call, message.id as number,
                        error ? { error: new GatewayError(error) } : { result: message.result });
    }

    private settle(call: Pending, id: number, answer: { result?: unknown; error?: GatewayError }): void {
        this.pending.delete(id);
        call.answers.set(id, answer);
        if (call.answers.size === call.ids.length)
            call.resolve(call.answers);
    }

    /** Closes the connection for good: calls still waiting reject, no attempt to connect again. */
    close(): Promise<void> {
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
            socket.close(1000);
        });
    }

    /** Resolves once the connection is open; rejects if it closes first (a refused token, no gateway). */
    opened(): Promise<this> {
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
            const onClose = (event: { code: number; reason: string }) => {
                this.off("open", onOpen);
                this.off("close", onClose);
                reject(new ConnectionError(`could not connect to ${this.url}${event.reason ? `: ${event.reason}` : ""}`,
                                           event.code));
            };
            this.on("open", onOpen);
            this.on("close", onClose);
        });
    }
}

/** The progress notification's params of a method that sends them, else never. */
export type ProgressOf<M extends MethodName> = `${M}.progress` extends NotificationName
    ? Notifications[`${M}.progress`]
    : never;

/**
 * Connects to the gateway at `url` (ws://host:port/api) and resolves once the WebSocket is open; rejects where the
 * first attempt fails (a refused token, no gateway there), and then makes no other.
 */
export async function connect(url: string, options: ClientOptions = {}): Promise<GatewayClient> {
    const client = new GatewayClient(url, options);
    try {
        return await client.opened();
    } catch (error) {
        await client.close();
        throw error;
    }
}
