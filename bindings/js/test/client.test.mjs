// The client against a real quelt-gateway serving a quelt-sim: calls, a batch, notifications, errors, the token
// as the subprotocol, and reconnecting after the gateway restarts. Run after `npm run build`.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { WebSocket as NodeWebSocket } from "ws";
import { connect, GatewayClient, GatewayError, ConnectionError, ErrorCode } from "../dist/index.js";
import { Services, next } from "./services.mjs";

let services;
before(() => (services = new Services()));
after(() => services.close());

// readers.list once the reader is online with its card in the field.
async function ready(client) {
    for (let tries = 0; tries < 500; tries++) {
        const [front] = await client.call("readers.list");
        if (front.online && front.card)
            return front;
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error("the reader did not come online with its card");
}

test("calls answer, and the gateway's errors come as GatewayError with code and data", async () => {
    const sim = await services.sim();
    const gateway = await services.gateway(sim);
    const client = await connect(gateway.api);
    try {
        const front = await ready(client);
        assert.equal(front.name, "front");
        assert.equal(front.card.uid, "DEADBEEF");

        const data = "00112233445566778899AABBCCDDEEFF";
        assert.deepEqual(await client.call("card.write", { reader: "front", block: 5, data }), { written: 1 });
        const read = await client.call("card.read", { reader: "front", block: 4, count: 2, key: "ffffffffffff" });
        assert.deepEqual(read.blocks, ["00000000000000000000000000000000", data]);

        const cases = [
            // [what, method, params, code, data's name or null]
            ["a wrong key", "card.read", { reader: "front", block: 4, key: "A0A1A2A3A4A5" }, ErrorCode.AuthFailed,
             "AUTH_FAILED"],
            ["blocks beyond the sector", "card.read", { reader: "front", block: 6, count: 3 }, ErrorCode.InvalidParams,
             null],
            ["an unknown reader", "card.scan", { reader: "back" }, ErrorCode.InvalidParams, null],
            ["an unknown method", "card.fold", {}, ErrorCode.MethodNotFound, null],
        ];
        for (const [what, method, params, code, name] of cases) {
            await assert.rejects(client.call(method, params), (error) => {
                assert.ok(error instanceof GatewayError, what);
                assert.equal(error.code, code, what);
                assert.equal(typeof error.message, "string", what);
                if (name !== null)
                    assert.deepEqual([error.data.name, error.data.reader], [name, "front"], what);
                return true;
            });
        }

        // The card taken out: the library's status, with the reader named in its data.
        sim.take();
        await next(client, "card.left");
        await assert.rejects(client.call("card.scan", { reader: "front" }),
                             (error) => error instanceof GatewayError && error.code === ErrorCode.NoCard &&
                                        error.data.name === "NO_CARD");
        sim.give();
        await next(client, "card.arrived");
    } finally {
        await client.close();
        await gateway.stop();
    }
});

test("a batch answers each call in order, errors in their place", async () => {
    const sim = await services.sim();
    const gateway = await services.gateway(sim);
    const client = await connect(gateway.api);
    try {
        await ready(client);
        const answers = await client.batch([
            { method: "card.read", params: { reader: "front", block: 1 } },
            { method: "card.read", params: { reader: "front", block: 8, key: "000000000000" } },
            { method: "card.scan", params: { reader: "front" } },
            { method: "readers.list" },
        ]);
        assert.equal(answers.length, 4);
        assert.deepEqual(answers[0], { ok: true, result: { blocks: ["00000000000000000000000000000000"] } });
        assert.equal(answers[1].ok, false);
        assert.ok(answers[1].error instanceof GatewayError);
        assert.equal(answers[1].error.code, ErrorCode.AuthFailed);
        assert.deepEqual(answers[2], { ok: true, result: { uid: "DEADBEEF", atqa: "0400", sak: "08",
                                                           type: "MIFARE Classic 1K" } });
        assert.equal(answers[3].result[0].name, "front");
        assert.deepEqual(await client.batch([]), []);
    } finally {
        await client.close();
        await gateway.stop();
    }
});

test("notifications reach their handlers until off(), and a dump's progress reaches its call", async () => {
    const sim = await services.sim();
    const gateway = await services.gateway(sim);
    const client = await connect(gateway.api);
    try {
        await ready(client);
        const dropped = [];
        const drop = (params) => dropped.push(params);
        client.on("card.left", drop);
        client.off("card.left", drop);
        const left = next(client, "card.left");
        sim.take();
        assert.deepEqual(await left, { reader: "front", uid: "DEADBEEF" });
        // Handlers of one message are called together: the one taken off would have had it by now.
        assert.deepEqual(dropped, []);

        const arrived = next(client, "card.arrived");
        sim.give();
        const card = await arrived;
        assert.deepEqual([card.reader, card.uid, card.atqa, card.sak], ["front", "DEADBEEF", "0400", "08"]);

        const progress = [];
        const heard = [];
        client.on("card.dump.progress", (params) => heard.push(params.sector));
        const dump = await client.call("card.dump", { reader: "front" },
                                       { onProgress: (params) => progress.push([params.sector, params.sectors]) });
        assert.equal(dump.Card.UID, "DEADBEEF");
        assert.equal(Object.keys(dump.blocks).length, 64);
        assert.ok(progress.length > 0);
        assert.deepEqual(progress.at(-1), [16, 16]);
        assert.deepEqual(heard, progress.map(([sector]) => sector));
    } finally {
        await client.close();
        await gateway.stop();
    }
});

test("a message the gateway cannot take fails its own calls, and the client serves on", { timeout: 60000 },
     async () => {
    const sim = await services.sim();
    const gateway = await services.gateway(sim);
    const client = new GatewayClient(gateway.api, { reconnect: { initialMs: 20 } });
    try {
        await client.opened();
        await ready(client);
        // Nested 40 levels deep, past the gateway's bound: answered with id null, before anything reads the id.
        let deep = 1;
        for (let level = 0; level < 40; level++)
            deep = [deep];
        await assert.rejects(client.call("card.scan", { reader: "front", deep }),
                             (error) => error instanceof GatewayError && error.code === ErrorCode.InvalidRequest);
        const answers = await client.batch([
            { method: "card.scan", params: { reader: "front" } },
            { method: "card.scan", params: { reader: "front", deep } },
        ]);
        assert.deepEqual(answers.map((answer) => [answer.ok, answer.error?.code]),
                         [[false, ErrorCode.InvalidRequest], [false, ErrorCode.InvalidRequest]]);
        assert.equal((await client.call("card.scan", { reader: "front" })).uid, "DEADBEEF");

        // Above the gateway's 1 MiB bound the connection closes (1009); the client connects again.
        const reopened = new Promise((resolve) => client.on("open", resolve));
        await assert.rejects(client.call("card.write", { reader: "front", block: 4, data: "0".repeat(2 << 20) }),
                             (error) => error instanceof ConnectionError && error.closeCode === 1009);
        await reopened;
        assert.equal((await client.call("card.scan", { reader: "front" })).uid, "DEADBEEF");
    } finally {
        await client.close();
        await gateway.stop();
    }
});

test("the token goes as the subprotocol, and a connection without the right one is refused", async () => {
    // ">>>???" is "Pj4+Pz8/" in base64: the base64url form, "Pj4-Pz8_", is the one the gateway takes.
    const token = ">>>???";
    const sim = await services.sim();
    const gateway = await services.gateway(sim, { token });
    const cases = [
        ["no token", null, false],
        ["a wrong token", ">>>??!", false],
        ["the token", token, true],
        ["the token, read by a function", () => token, true],
    ];
    try {
        for (const [what, given, opens] of cases) {
            const attempt = connect(gateway.api, { token: given, WebSocket: NodeWebSocket });
            if (!opens) {
                await assert.rejects(attempt, (error) => error instanceof ConnectionError, what);
                continue;
            }
            const client = await attempt;
            assert.equal(client.protocol, "quelt", what);
            assert.equal((await client.call("readers.list"))[0].name, "front", what);
            await client.close();
        }
    } finally {
        await gateway.stop();
    }
});

test("connect rejects where its first attempt fails, and tries no other", { timeout: 30000 }, async () => {
    // A port nothing listens on: one the gateway took and gave back.
    const sim = await services.sim();
    const gateway = await services.gateway(sim);
    await gateway.stop();
    let constructed = 0;
    class Counted extends NodeWebSocket {
        constructor(...args) {
            constructed++;
            super(...args);
        }
    }
    const cases = [
        // [what, url, token, WebSockets constructed]
        ["nothing listening", gateway.api, null, 1],
        ["an address the WebSocket class refuses", "http//nowhere", null, 1],
        ["a token that cannot be had", gateway.api, () => {
            throw new Error("no token to be had");
        }, 0],
    ];
    for (const [what, url, token, count] of cases) {
        constructed = 0;
        await assert.rejects(connect(url, { token, WebSocket: Counted, reconnect: { initialMs: 10 } }),
                             (error) => error instanceof ConnectionError, what);
        // Attempts 10 ms apart would have come by now.
        await new Promise((resolve) => setTimeout(resolve, 200));
        assert.equal(constructed, count, what);
    }
});

test("after the gateway restarts the client connects again and its handlers go on", async () => {
    const sim = await services.sim();
    let gateway = await services.gateway(sim);
    const client = new GatewayClient(gateway.api, { reconnect: { initialMs: 50, maxMs: 400 } });
    const opens = [];
    const closes = [];
    client.on("open", () => opens.push(Date.now()));
    client.on("close", (event) => closes.push(event.code));
    const arrivals = [];
    client.on("card.arrived", (params) => arrivals.push(params.uid));
    try {
        await client.opened();
        await ready(client);

        const listen = gateway.listen;
        const closed = new Promise((resolve) => client.on("close", resolve));
        await gateway.stop();
        await closed;
        assert.equal(closes[0], 1001); // the gateway going away
        await assert.rejects(client.call("readers.list"), (error) => error instanceof ConnectionError);

        // Attempts fail while nothing listens; the next one after the restart succeeds.
        await new Promise((resolve) => setTimeout(resolve, 300));
        const reopened = new Promise((resolve) => client.on("open", resolve));
        gateway = await services.gateway(sim, { listen });
        await reopened;
        assert.equal(opens.length, 2);
        assert.ok(closes.length >= 2, `the attempts while the gateway was away closed: ${closes}`);
        await ready(client);

        arrivals.length = 0;
        const left = next(client, "card.left");
        sim.take();
        await left;
        const arrived = next(client, "card.arrived");
        sim.give();
        await arrived;
        assert.deepEqual(arrivals, ["DEADBEEF"]);
    } finally {
        await client.close();
        await gateway.stop();
    }
    // Closed for good: no attempt after close().
    const count = opens.length;
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(opens.length, count);
    assert.equal(client.connected, false);
});
