// Writes src/generated/api.ts, the TypeScript types of the gateway's methods (params and results), notifications,
// schemas and error codes, from the OpenRPC document gateway/api/openrpc.json. Plain Node, no packages, so that
// the check runs in a tree where nothing is installed.
//
// Usage: node scripts/generate.mjs [--check] [--document FILE]
//   --check     writes nothing; exits 1 when src/generated/api.ts is not what the document gives
//   --document  the OpenRPC document (default: ../../gateway/api/openrpc.json from the package)
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const output = join(packageDir, "src", "generated", "api.ts");

function parseArguments(argv) {
    const options = { check: false, document: join(packageDir, "..", "..", "gateway", "api", "openrpc.json") };
    for (let i = 0; i < argv.length; i++) {
        if (argv[i] === "--check")
            options.check = true;
        else if (argv[i] === "--document" && i + 1 < argv.length)
            options.document = resolve(argv[++i]);
        else
            throw new Error(`unknown argument ${argv[i]}; usage: generate.mjs [--check] [--document FILE]`);
    }
    return options;
}

// "card.ndef.read" -> "CardNdefRead"; "rpc.discover" -> "RpcDiscover".
// A schema named like a global TypeScript type (Record, Map, ...) takes "Type" after its name, so that importing
// it hides nothing.
const globalTypes = new Set(["Record", "Partial", "Required", "Readonly", "Pick", "Omit", "Map", "Set", "Array",
                             "Object", "String", "Number", "Boolean", "Error", "Promise", "Date", "Function"]);

export function typeName(name) {
    const joined = name.split(/[^A-Za-z0-9]+/).filter(Boolean).map((part) => part[0].toUpperCase() + part.slice(1)).join("");
    return globalTypes.has(joined) ? `${joined}Type` : joined;
}

const identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
const propertyKey = (key) => (identifier.test(key) ? key : JSON.stringify(key));

function comment(text, indent) {
    if (!text)
        return "";
    const lines = String(text).replace(/\*\//g, "*\\/").split("\n");
    return lines.length === 1 ? `${indent}/** ${lines[0]} */\n`
                              : `${indent}/**\n${lines.map((line) => `${indent} * ${line}`).join("\n")}\n${indent} */\n`;
}

export class Generator {
    constructor(document) {
        this.document = document;
    }

    resolve(reference) {
        if (!reference.startsWith("#/"))
            throw new Error(`only references inside the document are followed: ${reference}`);
        let node = this.document;
        for (const part of reference.slice(2).split("/")) {
            node = node?.[part.replace(/~1/g, "/").replace(/~0/g, "~")];
            if (node === undefined)
                throw new Error(`unresolved reference ${reference}`);
        }
        return node;
    }

    // A JSON Schema as a TypeScript type. Constraints no type can say (patterns, bounds, "not") are left to the
    // gateway, which checks them.
    type(schema, indent = "") {
        if (schema === true || schema === undefined || (typeof schema === "object" && Object.keys(schema).length === 0))
            return "unknown";
        if (schema === false)
            return "never";
        if (schema.$ref) {
            const prefix = "#/components/schemas/";
            if (schema.$ref.startsWith(prefix))
                return typeName(schema.$ref.slice(prefix.length));
            return this.type(this.resolve(schema.$ref), indent);
        }
        if ("const" in schema)
            return JSON.stringify(schema.const);
        if (schema.enum)
            return schema.enum.map((value) => JSON.stringify(value)).join(" | ");
        if (schema.oneOf || schema.anyOf)
            return (schema.oneOf || schema.anyOf).map((part) => this.wrap(this.type(part, indent))).join(" | ");
        if (schema.allOf)
            return schema.allOf.map((part) => this.wrap(this.type(part, indent))).join(" & ");
        const types = Array.isArray(schema.type) ? schema.type : schema.type ? [schema.type] : [];
        if (types.length === 0 && (schema.properties || schema.additionalProperties !== undefined))
            types.push("object");
        if (types.length === 0 && schema.items)
            types.push("array");
        if (types.length === 0)
            return "unknown";
        return types.map((type) => this.wrap(this.single(type, schema, indent))).join(" | ");
    }

    // A union or an intersection in parentheses, where it becomes an operand.
    wrap(text) {
        let depth = 0;
        for (const character of text) {
            if ("{([".includes(character))
                depth++;
            else if ("})]".includes(character))
                depth--;
            else if (depth === 0 && (character === "|" || character === "&"))
                return `(${text})`;
        }
        return text;
    }

    single(type, schema, indent) {
        switch (type) {
        case "string":
            return "string";
        case "integer":
        case "number":
            return "number";
        case "boolean":
            return "boolean";
        case "null":
            return "null";
        case "array":
            return `${this.wrap(this.type(schema.items, indent))}[]`;
        case "object":
            return this.object(schema.properties || {}, new Set(schema.required || []), schema.additionalProperties,
                               indent);
        default:
            throw new Error(`no TypeScript type for the JSON type ${type}`);
        }
    }

    // An object type. An object whose schema leaves other properties open takes them as unknown.
    object(properties, required, additional, indent) {
        const inner = indent + "    ";
        let body = "";
        for (const [key, schema] of Object.entries(properties)) {
            body += comment(schema.description, inner);
            body += `${inner}${propertyKey(key)}${required.has(key) ? "" : "?"}: ${this.type(schema, inner)};\n`;
        }
        if (additional === false) {
            if (body === "")
                return "{ [key: string]: never }";
        } else {
            const value = additional === undefined || additional === true ? "unknown" : this.type(additional, inner);
            const named = Object.values(properties).map((schema) => this.type(schema, inner));
            // An index signature must take every named property's type too.
            const all = value === "unknown" || named.length === 0 ? value
                                                                  : [value, ...named].map((t) => this.wrap(t)).join(" | ");
            body += `${inner}[key: string]: ${all};\n`;
        }
        return `{\n${body}${indent}}`;
    }

    descriptor(entry) {
        return entry.$ref ? this.resolve(entry.$ref) : entry;
    }

    params(method) {
        const properties = {};
        const required = new Set();
        for (const entry of method.params || []) {
            const descriptor = this.descriptor(entry);
            properties[descriptor.name] = { ...descriptor.schema, description: descriptor.description };
            if (descriptor.required)
                required.add(descriptor.name);
        }
        return this.object(properties, required, false, "");
    }

    source() {
        const document = this.document;
        const methods = document.methods.map((method) => this.descriptor(method));
        const calls = methods.filter((method) => !method["x-notification"]);
        const notifications = methods.filter((method) => method["x-notification"]);
        let out = "// Generated from gateway/api/openrpc.json by scripts/generate.mjs (npm run generate); do not edit.\n";
        out += `// ${document.info.title} ${document.info.version}\n\n`;
        out += "/* eslint-disable */\n\n";

        for (const [name, schema] of Object.entries(document.components?.schemas || {})) {
            out += comment(schema.description, "");
            out += `export type ${typeName(name)} = ${this.type(schema)};\n\n`;
        }

        for (const method of methods) {
            const base = typeName(method.name);
            out += comment(`${method.name}: ${method.summary || ""}`.trim(), "");
            out += `export type ${base}Params = ${this.params(method)};\n\n`;
            if (!method["x-notification"]) {
                out += `export type ${base}Result = ${method.result ? this.type(method.result.schema) : "null"};\n\n`;
            }
        }

        out += "/** The gateway's methods by name: what each takes and answers. */\n";
        out += "export interface Methods {\n";
        for (const method of calls) {
            const base = typeName(method.name);
            out += `    ${JSON.stringify(method.name)}: { params: ${base}Params; result: ${base}Result };\n`;
        }
        out += "}\n\n";

        out += "/** The notifications the gateway sends, by name: their params. */\n";
        out += "export interface Notifications {\n";
        for (const method of notifications)
            out += `    ${JSON.stringify(method.name)}: ${typeName(method.name)}Params;\n`;
        out += "}\n\n";

        // The error codes, by the names the document gives them, and their data's types.
        out += "/** The error codes the gateway answers with, by name. */\n";
        out += "export const ErrorCode = {\n";
        for (const [name, error] of Object.entries(document.components?.errors || {})) {
            out += comment(error.message, "    ");
            out += `    ${propertyKey(name)}: ${error.code},\n`;
        }
        out += "} as const;\n\n";
        out += "export type ErrorCodeValue = (typeof ErrorCode)[keyof typeof ErrorCode];\n\n";
        const data = document["x-error-data"] || {};
        const busy = data["-32000"] ? this.type(data["-32000"]) : "unknown";
        const status = data.status ? this.type(data.status) : "unknown";
        out += "/** An error's data: the reader busy (-32000) or a status of the library (codes 1000 and up). */\n";
        out += `export type ErrorData = ${busy} | ${status};\n`;
        return out;
    }
}

function main() {
    const options = parseArguments(process.argv.slice(2));
    const document = JSON.parse(readFileSync(options.document, "utf8"));
    const text = new Generator(document).source();
    if (options.check) {
        let current = "";
        try {
            current = readFileSync(output, "utf8");
        } catch {
            // a missing file differs like any other
        }
        if (current !== text) {
            console.error(`${output} is not what ${options.document} gives: run \`npm run generate\` in bindings/js`);
            process.exit(1);
        }
        console.log(`${output} matches ${options.document}`);
        return;
    }
    writeFileSync(output, text);
    console.log(`wrote ${output}`);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url))
    main();
