// NDEF records as the gateway gives them ({"type": "uri", "uri"}, {"type": "text", "text", "lang"},
// {"type": "mime", "mime", "data_base64"}, and any other record as its parts), put into words for the page, and
// the records the page writes. Everything here comes from a card: it is only ever shown as text.

// {kind, label, text}: what the record is and what it holds, as plain text.
export function describeRecord(record) {
    if (!record || typeof record !== "object")
        return { kind: "unknown", label: "record", text: "" };
    switch (record.type) {
    case "uri":
        return { kind: "uri", label: "URL", text: String(record.uri ?? "") };
    case "text":
        return { kind: "text", label: record.lang ? `text (${record.lang})` : "text", text: String(record.text ?? "") };
    case "mime": {
        const size = base64Size(record.data_base64);
        return { kind: "mime", label: `${record.mime ?? "media"}`, text: `${size} byte${size === 1 ? "" : "s"}` };
    }
    default: {
        // Anything else is named by what the gateway says of it, its fields shown as text.
        const parts = Object.entries(record).filter(([name]) => name !== "type")
            .map(([name, value]) => `${name} ${typeof value === "string" ? value : JSON.stringify(value)}`);
        return { kind: String(record.type ?? "record"), label: String(record.type ?? "record"),
                 text: parts.join(", ") };
    }
    }
}

function base64Size(text) {
    if (typeof text !== "string")
        return 0;
    const digits = text.replace(/=+$/, "").length;
    return Math.floor((digits * 3) / 4);
}

// The record the page writes: a URL or a text. Throws, in words for the user, for one that cannot be written.
export function recordToWrite(kind, value, lang) {
    if (kind === "uri") {
        const uri = value.trim();
        if (uri === "")
            throw new Error("a URL to write is needed");
        if (/[\s\u0000-\u001f]/.test(uri))
            throw new Error("a URL holds no blanks or control characters");
        return { type: "uri", uri };
    }
    if (kind === "text") {
        if (value === "")
            throw new Error("a text to write is needed");
        const language = lang.trim();
        if (!/^[A-Za-z]{1,8}(-[A-Za-z0-9]{1,8})*$/.test(language) || language.length > 63)
            throw new Error("the language is a code such as en or de-CH");
        return { type: "text", text: value, lang: language };
    }
    throw new Error("the page writes a URL or a text");
}
