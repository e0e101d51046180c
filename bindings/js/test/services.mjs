// quelt-sim and quelt-gateway for the tests, each in a private directory on a free port, stopped at the end.
// QUELT_GATEWAY and QUELT_SIM name the programs (as for tests/gateway).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { once } from "node:events";

const gatewayProgram = process.env.QUELT_GATEWAY || "quelt-gateway";
const simProgram = process.env.QUELT_SIM || "quelt-sim";

// The first line the process prints: where the emulator's device is, where the gateway listens.
function firstLine(child, what) {
    return new Promise((resolve, reject) => {
        let text = "";
        let errors = "";
        const timer = setTimeout(() => reject(new Error(`${what} printed no line within 30 s: ${errors}`)), 30000);
        child.stderr.on("data", (chunk) => (errors += chunk));
        const onData = (chunk) => {
            text += chunk;
            const end = text.indexOf("\n");
            if (end >= 0) {
                clearTimeout(timer);
                child.stdout.off("data", onData);
                child.stdout.resume();
                resolve(text.slice(0, end).trim());
            }
        };
        child.stdout.on("data", onData);
        child.on("error", (error) => {
            clearTimeout(timer);
            reject(error);
        });
        child.on("exit", (code) => {
            clearTimeout(timer);
            reject(new Error(`${what} exited with ${code}: ${errors}`));
        });
    });
}

async function stop(child) {
    if (child.exitCode !== null || child.signalCode !== null)
        return;
    const exited = once(child, "exit");
    child.kill("SIGTERM");
    await exited;
}

export class Services {
    constructor() {
        this.directory = mkdtempSync(join(tmpdir(), "quelt-js-client-"));
        this.children = [];
    }

    // A 1K card in an emulator's field; .take() and .give() move it out of and into the field.
    async sim(...args) {
        const link = join(this.directory, `reader${this.children.length}`);
        const child = spawn(simProgram, ["--link", link, "--card", "1k", ...args], { stdio: ["ignore", "pipe", "pipe"] });
        this.children.push(child);
        await firstLine(child, "quelt-sim");
        return { port: link, take: () => child.kill("SIGUSR1"), give: () => child.kill("SIGUSR2") };
    }

    // A gateway serving `sim` as reader "front"; `listen` the address (default a free port), `token` for a
    // token file. Resolves with {http, api, stop()}.
    async gateway(sim, { listen = "127.0.0.1:0", token = null } = {}) {
        const args = ["--listen", listen, "--reader", `front=${sim.port}`, "--poll-ms", "50"];
        if (token !== null) {
            const file = join(this.directory, "token");
            writeFileSync(file, `${token}\n`, { mode: 0o600 });
            args.push("--token-file", file);
        }
        const child = spawn(gatewayProgram, args, { stdio: ["ignore", "pipe", "pipe"] });
        this.children.push(child);
        const http = await firstLine(child, "quelt-gateway");
        return {
            http,
            api: http.replace(/^http/, "ws") + "api",
            listen: http.replace(/^http:\/\//, "").replace(/\/$/, ""),
            stop: () => stop(child),
        };
    }

    async close() {
        await Promise.all(this.children.map(stop));
        rmSync(this.directory, { recursive: true, force: true });
    }
}

// Resolves with the next `name` notification the client gets, rejects after `ms`.
export function next(client, name, ms = 20000) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
            client.off(name, handler);
            reject(new Error(`no ${name} within ${ms} ms`));
        }, ms);
        const handler = (params) => {
            clearTimeout(timer);
            client.off(name, handler);
            resolve(params);
        };
        client.on(name, handler);
    });
}
