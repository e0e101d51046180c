// The two clients docs/gateway.md starts with, the JavaScript one (run from the package, which resolves
// "@quelt/gateway-client" as itself) and the Python one, each run against a gateway serving a quelt-sim: each
// must print block 4 of the emulator's transport card. Usage, from the built package's directory:
//   node --test DIR/doc_snippets.mjs   with QUELT_GATEWAY_DOC, QUELT_PYTHON, QUELT_GATEWAY, QUELT_SIM set
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync, writeFileSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { promisify } from "node:util";

const { Services } = await import(resolve("test/services.mjs"));
const run = promisify(execFile);
const doc = readFileSync(process.env.QUELT_GATEWAY_DOC, "utf8");
const address = "ws://127.0.0.1:8737/api";

// The first fenced block of a language, which must come before the doc's first section.
function snippet(language) {
    const found = new RegExp("```" + language + "\\n([\\s\\S]*?)```").exec(doc);
    assert.ok(found, `docs/gateway.md has a ${language} block`);
    assert.ok(found.index < doc.indexOf("\n## "), `the ${language} client comes before the first section`);
    assert.ok(found[1].includes(address), `the ${language} client connects to ${address}`);
    assert.ok(found[1].split("\n").length <= 16, `the ${language} client is short`);
    return found[1];
}

let services;
let gateway;
before(async () => {
    services = new Services();
    gateway = await services.gateway(await services.sim());
});
after(() => services.close());

const block4 = "00000000000000000000000000000000";
const cases = [
    // [language, file, program]
    ["js", "doc-client.mjs", process.execPath],
    ["python", "doc-client.py", process.env.QUELT_PYTHON || "python3"],
];
for (const [language, name, program] of cases) {
    test(`the ${language} client of docs/gateway.md reads block 4`, async () => {
        const file = join(process.cwd(), name);
        writeFileSync(file, snippet(language).replaceAll(address, gateway.api));
        try {
            // The reader comes online and finds its card within a few polls; until then the read is refused.
            let output = "";
            for (let tries = 0; tries < 50 && !output.includes(block4); tries++) {
                output = (await run(program, [file], { timeout: 60000 })).stdout;
                if (!output.includes(block4))
                    await new Promise((done) => setTimeout(done, 100));
            }
            assert.match(output, new RegExp(block4), output);
        } finally {
            rmSync(file, { force: true });
        }
    });
}
