// Checks the gateway's OpenRPC document: the document against the OpenRPC meta-schema, every schema in it as a
// JSON Schema (draft-07, strict), and every example against its own method's params and result schemas.
// Usage: node check.js DOCUMENT; prints each fault and exits 1 on any.
"use strict";
const fs = require("fs");
const Ajv = require("ajv");
const metaSchema = require("@open-rpc/meta-schema").default;
const jsonSchemaMeta = require("@json-schema-tools/meta-schema").default;

const doc = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const faults = [];

// Both meta-schemas name the JSON Schema tools' meta-schema as their $schema; its rules are draft-07's.
const bare = (schema) => {
    const copy = JSON.parse(JSON.stringify(schema));
    delete copy.$schema;
    return copy;
};
const meta = bare(metaSchema);
const loose = new Ajv({ strict: false, allErrors: true, validateFormats: false });
// The OpenRPC meta-schema names it with and without the final slash.
for (const name of ["https://meta.json-schema.tools", "https://meta.json-schema.tools/"]) {
    const copy = bare(jsonSchemaMeta);
    delete copy.$id;
    loose.addSchema(copy, name);
}
const validDocument = loose.compile(meta);
if (!validDocument(doc))
    for (const error of validDocument.errors) faults.push(`meta-schema: ${error.instancePath} ${error.message}`);

// The schemas of the document, their references to its components resolved in place.
// Strict but for "required" of a property defined beside it: the methods' constraints name their params so.
const strict = new Ajv({ strict: true, strictRequired: false, allErrors: true, allowUnionTypes: true });
const rebased = (schema) =>
    JSON.parse(JSON.stringify(schema).replace(/"#\/components\/schemas\//g, '"doc#/definitions/'));
strict.addSchema({ $id: "doc", definitions: rebased(doc.components.schemas) });
const descriptor = (param) =>
    param.$ref ? doc.components.contentDescriptors[param.$ref.split("/").pop()] : param;

function compile(where, schema) {
    try {
        return strict.compile(rebased(schema));
    } catch (error) {
        faults.push(`${where}: ${error.message}`);
        return null;
    }
}

for (const method of doc.methods) {
    const params = method.params.map(descriptor);
    const byPosition = method.paramStructure === "by-position";
    const repeat = method["x-params-repeat"];
    // By position: the list of its params; a method of one param that repeats, a list of 1 to maxItems of it.
    const required = params.filter((param) => param.required).length;
    const object = byPosition
        ? repeat
            ? { type: "array", items: params[0].schema, minItems: required, maxItems: repeat.maxItems }
            : {
                  type: "array",
                  items: params.map((param) => param.schema),
                  minItems: required,
                  maxItems: params.length,
              }
        : {
              type: "object",
              properties: Object.fromEntries(params.map((param) => [param.name, param.schema])),
              required: params.filter((param) => param.required).map((param) => param.name),
              additionalProperties: false,
          };
    if (repeat && params.length !== 1) faults.push(`${method.name}: x-params-repeat on a method of one param alone`);
    if (method["x-params-constraints"]) object.allOf = method["x-params-constraints"];
    const validParams = compile(`${method.name} params`, object);
    const validResult = method.result ? compile(`${method.name} result`, method.result.schema) : null;
    if (!method.result && method["x-notification"] !== true)
        faults.push(`${method.name}: no result, and not marked x-notification`);
    if (!method.examples || method.examples.length === 0) faults.push(`${method.name}: no example`);
    for (const example of method.examples || []) {
        const given = byPosition
            ? example.params.map((param) => param.value)
            : Object.fromEntries(example.params.map((param) => [param.name, param.value]));
        if (validParams && !validParams(given))
            faults.push(`${method.name} example "${example.name}" params: ${strict.errorsText(validParams.errors)}`);
        if (validResult && (!example.result || !validResult(example.result.value)))
            faults.push(`${method.name} example "${example.name}" result: ${strict.errorsText(validResult.errors)}`);
    }
}
for (const [code, schema] of Object.entries(doc["x-error-data"] || {})) compile(`error data ${code}`, schema);
for (const [name, error] of Object.entries(doc.components.errors)) {
    const schema = doc["x-error-data"][error.code >= 1000 ? "status" : String(error.code)];
    if (error.data === undefined) continue;
    const valid = schema && compile(`error ${name}`, schema);
    if (!valid || !valid(error.data)) faults.push(`error ${name}: its data example fits no data schema`);
}

for (const fault of faults) console.log(fault);
process.exit(faults.length ? 1 : 0);
