#!/usr/bin/env node
// What the JavaScript client (@quelt/gateway-client) costs over a bare `ws` client: card.read calls to one
// quelt-gateway serving one quelt-sim, in paired rounds that alternate which client goes first, each round's
// time through the package over the bare client's in the same round. Prints a Markdown section for
// docs/performance.md; exits 1 when the median ratio is above the goal.
//
//   (cd bindings/js && npm ci && npm run build)
//   node bench/gateway_client.mjs [BUILD_DIR] [--rounds N] [--reads N]
//
// BUILD_DIR is a build of the linux preset (default build/linux); the emulator is unpaced, so that the clients'
// own costs weigh as much as they can.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { once } from "node:events";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const packageDir = join(root, "bindings", "js");
const { WebSocket } = createRequire(join(packageDir, "package.json"))("ws");
const { connect } = await import(join(packageDir, "dist", "index.js"));

const argv = process.argv.slice(2);
const option = (name, fallback) => {
    const index = argv.indexOf(name);
    return index >= 0 ? Number(argv[index + 1]) : fallback;
};
const build = resolve(argv.find((arg, index) => !arg.startsWith("--") && !argv[index - 1]?.startsWith("--")) ??
                      join(root, "build", "linux"));
const rounds = option("--rounds", 40);
const reads = option("--reads", 200);
const goal = 1.05;

function firstLine(child) {
    return new Promise((resolve, reject) => {
        let text = "";
        child.stdout.on("data", (chunk) => {
            text += chunk;
            if (text.includes("\n"))
                resolve(text.slice(0, text.indexOf("\n")).trim());
        });
        child.on("exit", (code) => reject(new Error(`${child.spawnfile} exited with ${code}`)));
    });
}

const directory = mkdtempSync(join(tmpdir(), "quelt-bench-client-"));
const children = [];
function start(program, args) {
    const child = spawn(program, args, { stdio: ["ignore", "pipe", "ignore"] });
    children.push(child);
    return firstLine(child);
}

// The bare client: one request at a time, its answer found by id, as a hand-written program would.
class Bare {
    static async open(url) {
        const socket = new WebSocket(url);
        await once(socket, "open");
        return new Bare(socket);
    }

    constructor(socket) {
        this.socket = socket;
        this.id = 0;
        this.waiting = null;
        socket.on("message", (data) => {
            const message = JSON.parse(data.toString());
            if (message.id === this.id && this.waiting) {
                const { resolve, reject } = this.waiting;
                this.waiting = null;
                message.error ? reject(new Error(message.error.message)) : resolve(message.result);
            }
        });
    }

    call(method, params) {
        return new Promise((resolve, reject) => {
            this.waiting = { resolve, reject };
            this.socket.send(JSON.stringify({ jsonrpc: "2.0", id: ++this.id, method, params }));
        });
    }
}

const params = { reader: "front", block: 4, key: "FFFFFFFFFFFF" };
async function time(client) {
    const begin = process.hrtime.bigint();
    for (let i = 0; i < reads; i++) {
        const result = await client.call("card.read", params);
        if (result.blocks.length !== 1)
            throw new Error("card.read answered no block");
    }
    return Number(process.hrtime.bigint() - begin) / 1e6;
}

const quantile = (sorted, q) => {
    const at = (sorted.length - 1) * q;
    const low = Math.floor(at);
    return sorted[low] + (sorted[Math.min(low + 1, sorted.length - 1)] - sorted[low]) * (at - low);
};

let failed = false;
try {
    const link = join(directory, "reader");
    await start(join(build, "sim", "quelt-sim"), ["--link", link, "--card", "1k"]);
    const http = await start(join(build, "gateway", "quelt-gateway"),
                             ["--listen", "127.0.0.1:0", "--reader", `front=${link}`, "--poll-ms", "200"]);
    const url = http.replace(/^http/, "ws") + "api";
    const client = await connect(url, { WebSocket });
    const bare = await Bare.open(url);
    for (;;) { // the reader online with its card
        const [front] = await client.call("readers.list");
        if (front.online && front.card)
            break;
        await new Promise((done) => setTimeout(done, 20));
    }
    await time(client); // warm both up
    await time(bare);

    const ratios = [];
    const packaged = [];
    const bares = [];
    for (let round = 0; round < rounds; round++) {
        let a;
        let b;
        if (round % 2 === 0) {
            a = await time(client);
            b = await time(bare);
        } else {
            b = await time(bare);
            a = await time(client);
        }
        ratios.push(a / b);
        packaged.push(a / reads);
        bares.push(b / reads);
    }
    client.close();
    bare.socket.close();
    const sorted = [...ratios].sort((x, y) => x - y);
    const median = (values) => quantile([...values].sort((x, y) => x - y), 0.5);
    const ratio = quantile(sorted, 0.5);
    failed = ratio > goal;
    console.log(`## The JavaScript client

\`node bench/gateway_client.mjs build/linux\` (one run; the emulator unpaced, poll period 200 ms). \`card.read\` of
one block with its key, one call at a time, through \`@quelt/gateway-client\` (\`client.call\`, on \`ws\`) and through a
bare \`ws\` client that sends the request and finds its answer by id, on two connections to the same gateway and
reader, in ${rounds} paired rounds of ${reads} reads that alternate which goes first.

| Measure | Result | Goal |
|---|---|---|
| the package / the bare client, median of the rounds' ratios | ${ratio.toFixed(3)} (quartiles ${quantile(sorted, 0.25).toFixed(3)} to ${quantile(sorted, 0.75).toFixed(3)}; ${median(packaged).toFixed(3)} ms against ${median(bares).toFixed(3)} ms a read) | at most ${goal}: ${failed ? "not met" : "met"} |`);
} finally {
    await Promise.all(children.map((child) => {
        if (child.exitCode !== null)
            return null;
        const exited = once(child, "exit");
        child.kill("SIGTERM");
        return exited;
    }));
    rmSync(directory, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
