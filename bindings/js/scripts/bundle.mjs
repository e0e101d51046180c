// The browser bundle: src/index.ts as one ES module, dist/gateway-client.js. With --page it is written to
// gateway/page/client.js too, the copy the gateway's page embeds (the C++ build needs no npm); with --check FILE
// nothing is written and it exits 1 when FILE is not what the sources give.
import { build } from "esbuild";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const pageCopy = join(packageDir, "..", "..", "gateway", "page", "client.js");
const argv = process.argv.slice(2);
const check = argv[0] === "--check" ? resolve(argv[1] ?? pageCopy) : null;

const result = await build({
    absWorkingDir: packageDir,
    entryPoints: ["src/index.ts"],
    bundle: true,
    format: "esm",
    target: "es2020",
    platform: "browser",
    write: false,
    legalComments: "none",
    banner: { js: "// @quelt/gateway-client for the browser, built from bindings/js by `npm run page`; do not edit." },
    logLevel: "warning",
});
const text = result.outputFiles[0].text;

if (check) {
    let current = "";
    try {
        current = readFileSync(check, "utf8");
    } catch {
        // a missing file differs like any other
    }
    if (current !== text) {
        console.error(`${check} is not the bundle the sources give: run \`npm run build && npm run page\` in bindings/js`);
        process.exit(1);
    }
    console.log(`${check} is the bundle the sources give`);
} else {
    mkdirSync(join(packageDir, "dist"), { recursive: true });
    writeFileSync(join(packageDir, "dist", "gateway-client.js"), text);
    if (argv.includes("--page"))
        writeFileSync(pageCopy, text);
}
