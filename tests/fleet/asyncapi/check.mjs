// The gateway's AsyncAPI document through the AsyncAPI parser, and messages seen on a broker against it.
//
//   node check.mjs DOC
//       parses DOC; exits 1 on any error the parser reports (its warnings are printed).
//   node check.mjs DOC MESSAGES PARAMS
//       also checks each message of MESSAGES (a JSON array of {topic, payload_base64, content_type,
//       payload_format, qos, retain, response}) against the document: the one channel whose address matches its
//       topic (PARAMS, a JSON object, fixes some of the address parameters; the others match one topic level; a
//       message with "response": true is on the channel whose address is null), one of that channel's payload
//       schemas, and for what the gateway publishes (a `send` operation), the content type and payload format of
//       the message's MQTT binding and the QoS and retain flag of the operation's. Prints, as JSON, how many
//       messages each channel had; exits 1 when any message fails.
import { readFileSync } from 'node:fs';
import { Parser } from '@asyncapi/parser';
import Ajv from 'ajv';

const [docPath, messagesPath, paramsText] = process.argv.slice(2);
if (!docPath) {
    console.error('usage: check.mjs DOC [MESSAGES PARAMS]');
    process.exit(2);
}

const parser = new Parser();
const { document, diagnostics } = await parser.parse(readFileSync(docPath, 'utf8'), { source: docPath });
const errors = diagnostics.filter((d) => d.severity === 0);
for (const d of diagnostics)
    console.error(`${d.severity === 0 ? 'error' : 'warning'}: ${d.path.join('.')}: ${d.message}`);
if (!document || errors.length > 0) {
    console.error(`${docPath}: not a valid AsyncAPI document`);
    process.exit(1);
}
if (!messagesPath) {
    console.log(`${docPath}: AsyncAPI ${document.version()}, ${document.channels().length} channels, ` +
                `${document.operations().length} operations`);
    process.exit(0);
}

const params = JSON.parse(paramsText ?? '{}');
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const ajv = new Ajv({ strict: false, allErrors: true });

// Each channel: its address as a pattern, its messages' payload validators and bindings, and what the gateway's
// send operations on it say of QoS and retain.
const channels = document.channels().all().map((channel) => {
    const address = channel.address();
    let pattern = null;
    if (address !== null && address !== undefined) {
        const source = address.split(/(\{[^}]+\})/).map((part) => {
            const name = part.match(/^\{([^}]+)\}$/);
            if (!name)
                return escape(part);
            return name[1] in params ? escape(params[name[1]]) : '[^/]+';
        }).join('');
        pattern = new RegExp(`^${source}$`);
    }
    const messages = channel.messages().all().map((message) => {
        const binding = message.bindings().get('mqtt')?.value() ?? {};
        return {
            id: message.id(),
            contentType: message.contentType(),
            binding,
            validate: ajv.compile(message.payload().json()),
        };
    });
    const sends = channel.operations().all().filter((op) => op.action() === 'send').map((op) =>
        op.bindings().get('mqtt')?.value() ?? {});
    return { id: channel.id(), pattern, messages, sends };
});

const seen = {};
const failures = [];
const messages = JSON.parse(readFileSync(messagesPath, 'utf8'));
for (const m of messages) {
    const where = `${m.topic} ${JSON.stringify(Buffer.from(m.payload_base64, 'base64').toString('utf8'))}`;
    const matching = m.response ? channels.filter((c) => c.pattern === null)
                                : channels.filter((c) => c.pattern && c.pattern.test(m.topic));
    if (matching.length !== 1) {
        failures.push(`${where}: on ${matching.length} of the document's channels (${
            matching.map((c) => c.id).join(', ')})`);
        continue;
    }
    const channel = matching[0];
    const bytes = Buffer.from(m.payload_base64, 'base64');
    const problems = [];
    const fits = channel.messages.filter((described) => {
        const contentType = m.content_type ?? described.contentType ?? document.defaultContentType();
        let value;
        if (bytes.length === 0) {
            value = '';  // an empty message: what removes a retained one
        } else if (contentType === 'application/json') {
            try {
                value = JSON.parse(bytes.toString('utf8'));
            } catch (error) {
                problems.push(`${described.id}: not JSON`);
                return false;
            }
        } else {
            value = bytes.toString('utf8');
        }
        if (!described.validate(value)) {
            problems.push(`${described.id}: ${ajv.errorsText(described.validate.errors)}`);
            return false;
        }
        if (channel.sends.length > 0) {
            // Published by the gateway: it says what the document says of the payload.
            const wanted = described.binding.contentType ?? described.contentType;
            if (wanted !== undefined && m.content_type !== wanted) {
                problems.push(`${described.id}: content type ${m.content_type}, not ${wanted}`);
                return false;
            }
            const format = described.binding.payloadFormatIndicator;
            if (format !== undefined && m.payload_format !== format) {
                problems.push(`${described.id}: payload format ${m.payload_format}, not ${format}`);
                return false;
            }
        }
        return true;
    });
    if (fits.length === 0) {
        failures.push(`${where}: channel ${channel.id}: ${problems.join('; ')}`);
        continue;
    }
    const sendFits = channel.sends.some((op) => (op.qos === undefined || op.qos === m.qos) &&
                                                (op.retain === undefined || op.retain === m.retain));
    if (channel.sends.length > 0 && !sendFits) {
        failures.push(`${where}: channel ${channel.id}: QoS ${m.qos}, retain ${m.retain}, not as its operation ` +
                      `says (${JSON.stringify(channel.sends)})`);
        continue;
    }
    seen[channel.id] = (seen[channel.id] ?? 0) + 1;
}
for (const failure of failures)
    console.error(failure);
console.log(JSON.stringify(seen));
process.exit(failures.length > 0 ? 1 : 0);
