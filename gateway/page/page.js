// The built-in page: the gateway's readers, their card events as they come, a card's NDEF records, its sectors
// with their access conditions, one block in hex and text, and writes (of a block, of an NDEF record) that show
// what they will do and wait for a second click. What comes from a card is shown as text, never as markup or a
// link.
// Keys typed here go into calls only: never into the address, storage or the console.
import {
    blockNote, firstBlockOf, isTrailer, parseBlockText, parseHex, printable, sectorCount, sectorOf, toHex,
    trailerOf, BLOCK_SIZE, KEY_SIZE, TRAILER_ACCESS, TRAILER_KEY_B,
} from "./card.js";
import {
    accessBitsChangeable, accessNotes, conditionBits, dataHolders, decodeAccessBits, groupNames, holdersName,
    keyBIsAKey, presetName, trailerHolders, trailerProblem, OPERATIONS, TRAILER_FIELDS, TRAILER_GROUP,
} from "./access.js";
import { describeRecord, recordToWrite } from "./ndef.js";
import { GatewayClient } from "./client.js";
import { setupFiles } from "./files.js";
import { $, element } from "./dom.js";

const MAX_EVENTS = 200;
// The key a blank card opens with: always tried by a read of the whole card, besides the keys typed.
const DEFAULT_KEY = "FFFFFFFFFFFF";
// A key type's bit in the holders of a right (access.js: 1 key A, 2 key B, 3 either).
const TYPE_BIT = { A: 1, B: 2 };
const MAX_KEYS = 256; // the keys one call of card.dump takes

const state = {
    readers: new Map(), // name -> {name, port, online, card}
    selected: null, // the reader shown
    image: null, // the card last read whole: {reader, uid, type, blocks: [Uint8Array|null], keys: [{A, B}]}
    sector: null, // the sector shown
    block: null, // the block shown
    pendingWrite: null, // the write waiting for its confirmation
    ndef: null, // the NDEF message last read: {reader, uid, records}
    pendingNdef: null, // the NDEF write waiting for its confirmation
    filledKey: null, // the key the page put in the block panel's Key field from the image, while it is there
};

function showMessage(text, kind = "info") {
    const message = $("message");
    message.textContent = text;
    message.dataset.kind = kind;
}

function showError(what, error) {
    showMessage(`${what}: ${error.message}`, "error");
}

// A key field's value as the API takes it, undefined to let the gateway use its default; throws for anything
// that is not 12 hex digits.
function keyParams() {
    const params = { key_type: $("key-type").value };
    const text = $("key").value.replace(/\s+/g, "");
    if (text !== "") {
        if (!/^[0-9a-fA-F]{12}$/.test(text))
            throw new Error("a key is 12 hex digits");
        params.key = text;
    }
    return params;
}

// Readers

function renderReaders() {
    const list = $("reader-list");
    list.replaceChildren();
    for (const reader of state.readers.values()) {
        const item = element("li", "reader");
        item.dataset.reader = reader.name;
        item.dataset.online = reader.online;
        item.classList.toggle("selected", reader.name === state.selected);
        // A button, so that the keyboard reaches it as a pointer does.
        const pick = element("button", "reader-pick");
        pick.type = "button";
        pick.setAttribute("aria-pressed", String(reader.name === state.selected));
        const head = element("span", "reader-head");
        head.append(element("span", "reader-name", reader.name),
            element("span", "badge", reader.online ? "online" : "offline"));
        pick.append(head, element("span", "quiet mono", reader.port),
            element("span", "reader-card", reader.card ? `card ${reader.card.uid}` : "no card"));
        if (!reader.online && reader.error)
            pick.append(element("span", "reader-error", reader.error));
        pick.addEventListener("click", () => selectReader(reader.name));
        item.append(pick);
        list.append(item);
    }
    $("no-readers").hidden = state.readers.size !== 0;
}

function selectReader(name) {
    if (state.selected !== name) {
        state.selected = name;
        clearImage();
        state.ndef = null;
        cancelNdefWrite();
        $("write-data").value = "";
        showMessage("");
    }
    renderReaders();
    files.update();
    renderCard();
    renderNdef();
    renderSectors();
    renderBlock();
}

function renderCard() {
    const reader = state.readers.get(state.selected);
    $("card-reader").textContent = reader ? `on ${reader.name}` : "";
    const summary = $("card-summary");
    summary.replaceChildren();
    const card = reader && reader.card;
    summary.dataset.uid = card ? card.uid : "";
    if (!reader) {
        summary.textContent = "No reader.";
    } else if (!reader.online) {
        summary.textContent = reader.error ? `${reader.name} is offline: ${reader.error}` :
            `${reader.name} is offline.`;
    } else if (!card) {
        summary.textContent = "No card in the field.";
    } else {
        summary.append(element("span", "card-type", card.type));
        for (const [label, value] of [["UID", card.uid], ["ATQA", card.atqa], ["SAK", card.sak]]) {
            const field = element("span", "field");
            field.append(element("span", "quiet", label + " "), element("span", "mono", value));
            summary.append(field);
        }
    }
    $("dump").disabled = !card;
}

// Events

function logEvent(reader, text, method) {
    const item = element("li");
    item.dataset.event = method;
    item.dataset.reader = reader;
    const time = new Date().toLocaleTimeString([], { hour12: false });
    item.append(element("time", "quiet", time), element("span", "reader-name", reader), element("span", "", text));
    const log = $("event-log");
    log.prepend(item);
    while (log.children.length > MAX_EVENTS)
        log.lastChild.remove();
}

function onNotification(method, params) {
    const reader = state.readers.get(params.reader);
    if (!reader)
        return;
    switch (method) {
    case "card.arrived":
        reader.card = { uid: params.uid, atqa: params.atqa, sak: params.sak, type: params.type };
        logEvent(reader.name, `card ${params.uid} arrived (${params.type})`, method);
        if (reader.name === state.selected && state.image && state.image.uid !== params.uid)
            clearImage();
        // The records come with the arrival where the card's public keys open them.
        if (Array.isArray(params.ndef))
            state.ndef = { reader: reader.name, uid: params.uid, records: params.ndef };
        else if (state.ndef && state.ndef.reader === reader.name && state.ndef.uid !== params.uid)
            state.ndef = null;
        if (reader.name === state.selected && $("auto-dump").checked)
            dumpCard();
        break;
    case "card.left":
        reader.card = null;
        logEvent(reader.name, params.uid ? `card ${params.uid} left` : "card left", method);
        break;
    case "reader.offline":
        reader.online = false;
        reader.error = params.error || null;
        reader.card = null;
        logEvent(reader.name, params.error ? `went offline: ${params.error}` : "went offline", method);
        break;
    case "reader.online":
        reader.online = true;
        reader.error = null;
        logEvent(reader.name, "is online again", method);
        break;
    default:
        return;
    }
    renderReaders();
    if (reader.name === state.selected) {
        files.update();
        renderCard();
        renderNdef();
        renderSectors();
    }
}

// The NDEF message

function renderNdef() {
    const list = $("ndef-records");
    list.replaceChildren();
    const reader = state.readers.get(state.selected);
    const ndef = state.ndef && reader && state.ndef.reader === reader.name ? state.ndef : null;
    const status = $("ndef-status");
    const caption = $("ndef-caption");
    if (!ndef) {
        caption.textContent = "";
        status.textContent = reader && reader.card ? "Not read." : "";
    } else {
        const present = reader.card && reader.card.uid === ndef.uid;
        caption.textContent = present ? `of ${ndef.uid}` : `of ${ndef.uid}, which has left the field`;
        status.textContent = ndef.records.length ? "" : "The message holds no record.";
        ndef.records.forEach((record, index) => {
            const described = describeRecord(record);
            const item = element("li", "ndef-record");
            item.dataset.index = index;
            item.dataset.kind = described.kind;
            item.append(element("span", "ndef-label quiet", described.label + " "),
                element("span", "ndef-text mono", described.text));
            list.append(item);
        });
    }
    $("ndef-read").disabled = !(reader && reader.card);
    $("ndef-review").disabled = !(reader && reader.card);
}

async function readNdef() {
    const reader = state.readers.get(state.selected);
    if (!reader || !reader.card)
        return;
    showMessage(`Reading the NDEF message on ${reader.name}…`);
    try {
        const result = await gateway.call("card.ndef.read", { reader: reader.name });
        state.ndef = { reader: reader.name, uid: reader.card ? reader.card.uid : "", records: result.records };
        renderNdef();
        const count = result.records.length;
        showMessage(`Read ${count} NDEF record${count === 1 ? "" : "s"}.`, "ok");
    } catch (error) {
        showError("Reading the NDEF message", error);
    }
}

function reviewNdefWrite() {
    cancelNdefWrite();
    const reader = state.readers.get(state.selected);
    let record;
    try {
        if (!reader || !reader.card)
            throw new Error("no card in the field");
        record = recordToWrite($("ndef-kind").value, $("ndef-value").value, $("ndef-lang").value);
    } catch (error) {
        showMessage(error.message, "error");
        return;
    }
    state.pendingNdef = { reader: reader.name, uid: reader.card.uid, record };
    const what = record.type === "uri" ? "a URL" : "a text";
    $("ndef-summary").textContent = `Write ${what} as the NDEF message of card ${reader.card.uid} on ` +
        `${reader.name}? It takes the place of the whole message.`;
    const diff = $("ndef-diff");
    diff.replaceChildren();
    const known = state.ndef && state.ndef.reader === reader.name && state.ndef.uid === reader.card.uid;
    const rows = [];
    if (!known)
        rows.push(["now", "not read", ""]);
    else if (!state.ndef.records.length)
        rows.push(["now", "no record", ""]);
    else
        state.ndef.records.forEach((each, index) => {
            const described = describeRecord(each);
            rows.push([index === 0 ? "now" : "", described.label, described.text]);
        });
    const after = describeRecord(record);
    rows.push(["after", after.label, after.text]);
    for (const [when, label, text] of rows) {
        const row = element("tr");
        row.dataset.when = when === "after" ? "after" : "now";
        cell(row, when, "quiet");
        cell(row, label);
        cell(row, text, "mono");
        diff.append(row);
    }
    $("ndef-confirm").hidden = false;
    showMessage("");
}

function cancelNdefWrite() {
    state.pendingNdef = null;
    $("ndef-confirm").hidden = true;
}

async function confirmNdefWrite() {
    const write = state.pendingNdef;
    cancelNdefWrite();
    if (!write)
        return;
    try {
        await gateway.call("card.ndef.write", { reader: write.reader, records: [write.record] });
    } catch (error) {
        showError("Writing the NDEF message", error);
        return;
    }
    // What the card holds now, read back; the write stands even where the read does not.
    try {
        const result = await gateway.call("card.ndef.read", { reader: write.reader });
        state.ndef = { reader: write.reader, uid: write.uid, records: result.records };
    } catch {
        state.ndef = { reader: write.reader, uid: write.uid, records: [write.record] };
    }
    renderNdef();
    showMessage(`Wrote the NDEF message of card ${write.uid}.`, "ok");
}

// The whole card

function clearImage() {
    state.image = null;
    files.cardRead(null, null);
    state.sector = null;
    state.block = null;
    cancelWrite();
    renderSectors();
    renderBlock();
}

async function dumpCard() {
    const reader = state.readers.get(state.selected);
    if (!reader || !reader.card)
        return;
    let keys;
    try {
        keys = keysToTry($("dump-keys").value);
    } catch (error) {
        showMessage(`Keys to try: ${error.message}`, "error");
        return;
    }
    const progress = $("dump-progress");
    progress.hidden = false;
    progress.value = 0;
    showMessage(`Reading the card on ${reader.name}…`);
    try {
        const params = { reader: reader.name, keys };
        const dump = await gateway.call("card.dump", params, {
            onProgress: (update) => {
                progress.max = update.sectors;
                progress.value = update.sector;
            },
        });
        if (reader.name !== state.selected)
            return; // another reader is shown now
        takeDump(reader.name, dump);
        files.cardRead(reader.name, dump);
        const sectors = state.image.keys.length;
        const opened = state.image.keys.filter((_, sector) => sectorRead(sector)).length;
        showMessage(`Read ${opened} of ${sectors} sectors of ${state.image.uid}.`, "ok");
    } catch (error) {
        showError("Reading the card", error);
    } finally {
        progress.hidden = true;
    }
}

// The keys typed, after the default key, each once; throws where one is not 12 hex digits, or where they are more
// than a call takes.
function keysToTry(text) {
    const typed = text.split(/[\s,;]+/).filter((key) => key !== "");
    if (typed.some((key) => !/^[0-9a-fA-F]{12}$/.test(key)))
        throw new Error("each key is 12 hex digits");
    const keys = [...new Set([DEFAULT_KEY, ...typed.map((key) => key.toUpperCase())])];
    if (keys.length > MAX_KEYS)
        throw new Error(`at most ${MAX_KEYS - 1} keys besides ${DEFAULT_KEY}`);
    return keys;
}

function takeDump(readerName, dump) {
    const table = dump.blocks || {};
    const count = Object.keys(table).length;
    const blocks = [];
    const unknown = new Map(); // block -> unknown[i] for each byte not known
    for (let block = 0; block < count; ++block) {
        const parsed = parseBlockText(table[block]);
        blocks.push(parsed ? parsed.bytes : null);
        if (parsed && parsed.unknown.some((hidden) => hidden))
            unknown.set(block, parsed.unknown);
    }
    const keys = [];
    for (let sector = 0; sector < sectorCount(count); ++sector) {
        const entry = (dump.SectorKeys || {})[sector] || {};
        keys.push({ A: entry.KeyA || null, B: entry.KeyB || null });
        // A key not known is not known in its trailer either, whatever bytes the dump holds there.
        const trailer = trailerOf(sector);
        const mask = unknown.get(trailer) || new Array(BLOCK_SIZE).fill(false);
        for (let byte = 0; byte < KEY_SIZE; ++byte) {
            mask[byte] = mask[byte] || !entry.KeyA;
            mask[TRAILER_KEY_B + byte] = mask[TRAILER_KEY_B + byte] || !entry.KeyB;
        }
        if (mask.some((hidden) => hidden))
            unknown.set(trailer, mask);
        // A sector no key opened was not read, whatever bytes stand in for it.
        if (!entry.KeyA && !entry.KeyB)
            blocks.fill(null, firstBlockOf(sector), trailerOf(sector) + 1);
    }
    const card = dump.Card || {};
    const reader = state.readers.get(readerName);
    state.image = { reader: readerName, uid: card.UID || "", type: reader && reader.card ? reader.card.type : "",
                    blocks, keys, unknown };
    if (state.sector === null || state.sector >= keys.length)
        state.sector = 0;
    renderSectors();
    selectBlock(state.block !== null && state.block < count ? state.block : firstBlockOf(state.sector));
}

// A block of the card as the tool shows it: hex with "--", and text with a blank, for each byte not known.
function blockHex(block, bytes = state.image.blocks[block]) {
    if (!bytes)
        return Array(BLOCK_SIZE).fill("--").join(" ");
    const mask = state.image.unknown.get(block);
    return Array.from(bytes, (byte, i) => (mask && mask[i] ? "--" : toHex([byte]))).join(" ");
}

function blockText(block, bytes = state.image.blocks[block]) {
    if (!bytes)
        return "";
    const mask = state.image.unknown.get(block);
    return "|" + Array.from(printable(bytes), (char, i) => (mask && mask[i] ? " " : char)).join("") + "|";
}

function blockKnown(block) {
    return state.image.blocks[block] !== null && !state.image.unknown.has(block);
}

// The access bits, when the dump holds them.
function accessBytes(sector) {
    const block = trailerOf(sector);
    const trailer = state.image.blocks[block];
    const mask = state.image.unknown.get(block);
    if (!trailer || (mask && mask.slice(TRAILER_ACCESS, TRAILER_KEY_B).some((hidden) => hidden)))
        return null;
    return trailer.subarray(TRAILER_ACCESS, TRAILER_KEY_B);
}

function sectorRead(sector) {
    return accessBytes(sector) !== null;
}

function accessOf(sector) {
    const bytes = accessBytes(sector);
    return bytes ? decodeAccessBits(bytes) : null;
}

function sectorSummary(sector) {
    const access = accessOf(sector);
    if (!access)
        return { text: "not read", kind: "unknown" };
    if (!access.valid)
        return { text: "contradicting", kind: "locked" };
    const trailer = access.condition[TRAILER_GROUP];
    const words = [presetName(access) || "custom"];
    if (!accessBitsChangeable(trailer))
        words.push("locked");
    return { text: words.join(", "), kind: accessBitsChangeable(trailer) ? "open" : "locked" };
}

function renderSectors() {
    const grid = $("sector-grid");
    grid.replaceChildren();
    const image = state.image;
    const reader = state.readers.get(state.selected);
    const caption = $("map-caption");
    if (!image) {
        caption.textContent = reader && reader.card ? "not read yet" : "";
        $("sector-detail").hidden = true;
        return;
    }
    const present = reader && reader.card && reader.card.uid === image.uid;
    caption.textContent = present ? `of ${image.uid}` : `of ${image.uid}, which has left the field`;
    $("sector-map").classList.toggle("absent", !present);
    image.keys.forEach((keys, sector) => {
        const summary = sectorSummary(sector);
        const tile = element("button", "sector");
        tile.type = "button";
        tile.dataset.sector = sector;
        tile.dataset.kind = summary.kind;
        tile.classList.toggle("selected", sector === state.sector);
        const known = ["A", "B"].filter((type) => keys[type] !== null);
        tile.append(element("span", "sector-number", `sector ${sector}`),
            element("span", "sector-keys", known.length ? `key ${known.join(", ")} known` : "no key known"),
            element("span", "sector-access", summary.text));
        tile.addEventListener("click", () => {
            state.sector = sector;
            renderSectors();
            selectBlock(firstBlockOf(sector));
        });
        grid.append(tile);
    });
    renderSectorDetail();
}

function cell(row, text, className) {
    row.append(element("td", className, text));
}

function renderSectorDetail() {
    const image = state.image;
    const sector = state.sector;
    $("sector-detail").hidden = false;
    $("sector-title").textContent = `Sector ${sector}`;
    const bits = accessBytes(sector);
    const keyText = (type) => `key ${type} ${image.keys[sector][type] || "not known"}`;
    let head = `${keyText("A")}  ${keyText("B")}`;
    head += bits ? `  access bits ${toHex(bits.subarray(0, 3), true)}  general-purpose byte ` +
        toHex(bits.subarray(3)) : "  access bits not known";
    $("sector-keys").textContent = head;

    const body = $("block-table").tBodies[0];
    body.replaceChildren();
    for (let block = firstBlockOf(sector); block <= trailerOf(sector); ++block) {
        const bytes = image.blocks[block];
        const row = element("tr", "block-row");
        row.dataset.block = block;
        row.classList.toggle("selected", block === state.block);
        const number = element("td", "number");
        const pick = element("button", "block-pick", String(block));
        pick.type = "button";
        pick.setAttribute("aria-label", `block ${block}`); // a click on it is the row's
        number.append(pick);
        row.append(number);
        cell(row, blockHex(block));
        cell(row, blockText(block));
        cell(row, blockNote(block, blockKnown(block) ? bytes : null), "quiet");
        row.addEventListener("click", () => selectBlock(block));
        body.append(row);
    }
    renderAccessTable(sector);
}

function renderAccessTable(sector) {
    const table = $("access-table");
    table.replaceChildren();
    const notes = $("access-notes");
    notes.replaceChildren();
    const access = accessOf(sector);
    if (!access)
        return;
    const headRow = (cells) => {
        const row = element("tr", "head");
        cells.forEach((text) => row.append(element("th", "", text)));
        table.append(row);
    };
    const names = groupNames(sector);
    headRow(["data", "C1C2C3", ...OPERATIONS]);
    names.forEach((name, group) => {
        const row = element("tr");
        row.dataset.group = group;
        cell(row, name);
        cell(row, conditionBits(access.condition[group]));
        OPERATIONS.forEach((_, operation) => cell(row, holdersName(dataHolders(access, group, operation))));
        table.append(row);
    });
    const trailer = access.condition[TRAILER_GROUP];
    headRow(["trailer", "C1C2C3", "read", "write"]);
    TRAILER_FIELDS.forEach((name, field) => {
        const row = element("tr");
        row.dataset.field = name;
        cell(row, name);
        cell(row, conditionBits(trailer));
        cell(row, holdersName(trailerHolders(trailer, field, false)));
        cell(row, holdersName(trailerHolders(trailer, field, true)));
        table.append(row);
    });
    for (const note of accessNotes(access, names))
        notes.append(element("li", note.startsWith("CONTRADICTING") || !keyBIsAKey(trailer) ? "warn" : "", note));
}

// One block

function selectBlock(block) {
    state.block = block;
    $("block-number").value = block;
    // Only a block known whole is offered for editing: a key not known would otherwise be written as 00.
    const known = state.image && block < state.image.blocks.length && blockKnown(block);
    $("write-data").value = known ? toHex(state.image.blocks[block]) : "";
    fillKey(block);
    cancelWrite();
    if (state.image && sectorOf(block) !== state.sector) {
        state.sector = sectorOf(block);
        renderSectors();
    } else if (state.image) {
        renderSectorDetail();
    }
    renderBlock();
}

// The holders (access.js) of the read right (write: false) or the write right of a block, as the image's access
// bits of its sector give them: null where the image holds none for the card in the field, or they contradict
// themselves. A trailer's write right is that of any of its fields.
function blockHolders(block, write) {
    const image = state.image;
    const reader = state.readers.get(state.selected);
    if (!image || image.reader !== state.selected || block >= image.blocks.length || !reader || !reader.card ||
        reader.card.uid !== image.uid)
        return null;
    const sector = sectorOf(block);
    const access = accessOf(sector);
    if (!access || !access.valid)
        return null;
    const condition = access.condition[TRAILER_GROUP];
    if (isTrailer(block))
        return write ? TRAILER_FIELDS.reduce((all, _, field) => all | trailerHolders(condition, field, true), 0) :
            trailerHolders(condition, 1, false);
    const first = firstBlockOf(sector);
    const group = trailerOf(sector) - first === 3 ? block - first : Math.floor((block - first) / 5);
    return dataHolders(access, group, write ? 1 : 0);
}

// The block panel's Key field and type, from the key the read of the whole card found for the block's sector: the
// first known key that may read the block. A key the page put there goes when a block of a sector without one is
// chosen; a key typed stays.
function fillKey(block) {
    const image = state.image;
    const keys = image && image.reader === state.selected && block < image.blocks.length ?
        image.keys[sectorOf(block)] : null;
    const holders = blockHolders(block, false);
    const known = ["A", "B"].filter((type) => keys && keys[type] !== null);
    const type = known.find((each) => holders === null || holders & TYPE_BIT[each]) || known[0];
    if (type)
        setKey(type, keys[type]);
    else if (state.filledKey !== null && $("key").value === state.filledKey)
        setKey($("key-type").value, null);
}

function setKey(type, key) {
    $("key-type").value = type;
    if (key !== null || $("key").value === state.filledKey)
        $("key").value = key === null ? "" : key;
    state.filledKey = key;
}

// The write's key as the access bits of the block's sector allow it: the type chosen where it may write the block,
// else the other type, with the key the image knows for it. Throws, before anything is asked or sent, where no key
// may write the block or only a key not known may. {params, note}: note tells why the key differs from the one
// chosen.
function writeRights(block, params) {
    const holders = blockHolders(block, true);
    if (holders === null || holders & TYPE_BIT[params.key_type])
        return { params, note: "" };
    if (holders === 0) {
        const why = blockHolders(block, false) === 0 ? "no key may read or write it under these access bits" :
            "it is read-only under these access bits";
        throw new Error(`Block ${block}: nothing written: no key may write this block: ${why}`);
    }
    const other = holders === TYPE_BIT.A ? "A" : "B";
    const sector = sectorOf(block);
    const key = state.image.keys[sector][other];
    setKey(other, key);
    if (key === null)
        throw new Error(`Block ${block}: nothing written: only key ${other} may write this block, and key ${other} ` +
            `of sector ${sector} is not known: type it in the Key field`);
    return { params: { ...params, key_type: other, key }, note: ` (only key ${other} may write it)` };
}

// The byte's part of a trailer, for its colour.
function trailerPart(index) {
    return index < 6 ? "key-a" : index < 9 ? "access" : index === 9 ? "general" : "key-b";
}

function renderBlock() {
    const view = $("block-view");
    view.replaceChildren();
    const block = state.block;
    $("block-title").textContent = block === null ? "" : `${block}, sector ${sectorOf(block)}`;
    const bytes = state.image && block !== null ? state.image.blocks[block] : null;
    if (!bytes) {
        view.append(element("p", "quiet", block === null ? "No block chosen." : "Not read."));
        return;
    }
    const grid = element("div", "bytes");
    const hex = blockHex(block).split(" ");
    const text = blockText(block).slice(1, -1);
    bytes.forEach((_, index) => {
        const box = element("div", "byte");
        if (isTrailer(block))
            box.classList.add(trailerPart(index));
        box.append(element("span", "index", String(index)), element("span", "hex", hex[index]),
            element("span", "char", text[index]));
        grid.append(box);
    });
    view.append(grid, element("p", "block-note quiet", blockNote(block, blockKnown(block) ? bytes : null)));
}

async function readBlock() {
    const reader = state.readers.get(state.selected);
    const block = Number($("block-number").value);
    if (!reader)
        return;
    try {
        const params = { reader: reader.name, block, ...keyParams() };
        const result = await gateway.call("card.read", params);
        storeBlock(block, parseHex(result.blocks[0]), false);
        showMessage(`Read block ${block}.`, "ok");
    } catch (error) {
        showError(`Reading block ${block}`, error);
    }
}

// A block read from the card (written: false) or just written whole (written: true). A trailer read gives its
// access bits only: a card hides key A, and key B where it is a key, behind zeros.
function storeBlock(block, bytes, written) {
    const image = state.image;
    if (!image || image.reader !== state.selected || block >= image.blocks.length) {
        state.image = null;
    } else if (isTrailer(block) && !written) {
        const before = image.blocks[block];
        const merged = Uint8Array.from(before || bytes);
        merged.set(bytes.subarray(TRAILER_ACCESS, TRAILER_KEY_B), TRAILER_ACCESS);
        image.blocks[block] = merged;
        const mask = image.unknown.get(block) || new Array(BLOCK_SIZE).fill(before === null);
        mask.fill(false, TRAILER_ACCESS, TRAILER_KEY_B);
        image.unknown.set(block, mask);
    } else {
        image.blocks[block] = bytes;
        image.unknown.delete(block);
        if (isTrailer(block))
            image.keys[sectorOf(block)] = { A: toHex(bytes.subarray(0, KEY_SIZE)),
                                            B: toHex(bytes.subarray(TRAILER_KEY_B)) };
    }
    selectBlock(block);
    if (state.image)
        renderSectors();
}

// The write: checked, shown, and sent only on the second click.

function reviewWrite() {
    cancelWrite();
    const reader = state.readers.get(state.selected);
    const block = Number($("block-number").value);
    const data = parseHex($("write-data").value);
    try {
        if (!reader)
            throw new Error("no reader");
        if (!Number.isInteger(block) || block < 0 || block > 255)
            throw new Error("a block number is 0 to 255");
        if (!data || data.length !== BLOCK_SIZE)
            throw new Error("a block is 16 bytes, 32 hex digits");
        if (isTrailer(block)) {
            const problem = trailerProblem(data);
            if (problem)
                throw new Error(`Block ${block} (the trailer of sector ${sectorOf(block)}): nothing written: ` +
                    problem);
        }
        const checked = writeRights(block, keyParams());
        state.pendingWrite = { reader: reader.name, block, data, note: checked.note, ...checked.params };
    } catch (error) {
        showMessage(error.message, "error");
        return;
    }
    const write = state.pendingWrite;
    const card = reader.card ? `card ${reader.card.uid}` : "the card";
    $("write-summary").textContent = `Write block ${block} (sector ${sectorOf(block)}${isTrailer(block) ?
        ", its trailer" : ""}) of ${card} on ${reader.name} with key ${write.key_type}${write.note}?`;
    const diff = $("write-diff");
    diff.replaceChildren();
    const shown = state.image && state.image.reader === reader.name && block < state.image.blocks.length;
    const now = element("tr");
    cell(now, "now", "quiet");
    cell(now, shown ? blockHex(block) : "not read");
    cell(now, shown ? blockText(block) : "");
    const after = element("tr");
    cell(after, "after", "quiet");
    cell(after, toHex(data, true));
    cell(after, `|${printable(data)}|`);
    diff.append(now, after);
    $("write-confirm").hidden = false;
    showMessage("");
}

function cancelWrite() {
    state.pendingWrite = null;
    $("write-confirm").hidden = true;
}

async function confirmWrite() {
    const write = state.pendingWrite;
    cancelWrite();
    if (!write)
        return;
    const params = { reader: write.reader, block: write.block, data: toHex(write.data) };
    if (write.key)
        params.key = write.key;
    params.key_type = write.key_type;
    try {
        await gateway.call("card.write", params);
    } catch (error) {
        showError(`Writing block ${write.block}`, error);
        return;
    }
    // What the card holds now, read back with the same key where the block is data; a trailer reads back with
    // its keys hidden, so it keeps the bytes written, as does a block that key may write but not read.
    let bytes = write.data;
    if (!isTrailer(write.block)) {
        try {
            const { data, ...readParams } = params;
            bytes = parseHex((await gateway.call("card.read", readParams)).blocks[0]);
        } catch {
            // the write stands; the block keeps the bytes written
        }
    }
    if (write.reader === state.selected)
        storeBlock(write.block, bytes, true);
    showMessage(`Wrote block ${write.block}.`, "ok");
}

// The connection

async function loadReaders() {
    try {
        const list = await gateway.call("readers.list");
        const before = state.readers;
        state.readers = new Map(list.map((reader) => [reader.name, { ...reader, card: reader.card || null }]));
        logState(before);
        if (!state.readers.has(state.selected))
            state.selected = list.length ? list[0].name : null;
        selectReader(state.selected);
        const reader = state.readers.get(state.selected);
        if (reader && reader.card && !state.image && $("auto-dump").checked)
            dumpCard();
    } catch (error) {
        showError("Listing the readers", error);
    }
}

// What the readers hold as the page learns it, where it differs from what the page knew: the card in each field and
// each reader offline, with why, start the event log.
function logState(before) {
    for (const reader of state.readers.values()) {
        const known = before.get(reader.name);
        if (reader.card && !(known && known.card && known.card.uid === reader.card.uid))
            logEvent(reader.name, `card ${reader.card.uid} in the field (${reader.card.type})`, "card.present");
        if (!reader.online && !(known && !known.online))
            logEvent(reader.name, reader.error ? `offline: ${reader.error}` : "offline", "reader.offline");
    }
}

function setConnection(text) {
    const badge = $("connection");
    badge.textContent = text;
    badge.dataset.state = text;
}

// Dump files: saved from the card read, written onto the card.
const files = setupFiles({
    call: (method, params) => gateway.call(method, params),
    reader: () => state.readers.get(state.selected) || null,
    keys: () => {
        try {
            return keysToTry($("dump-keys").value);
        } catch (error) {
            throw new Error(`Keys to try: ${error.message}`);
        }
    },
    cardWritten: (name) => {
        if (name === state.selected)
            dumpCard();
    },
});

// The token comes from the address's fragment, #token=..., which a browser never sends to a server; it is read
// at each attempt to connect, so that an address corrected in place takes effect.
const token = () => new URLSearchParams(location.hash.slice(1)).get("token");
const scheme = location.protocol === "https:" ? "wss:" : "ws:";
const gateway = new GatewayClient(`${scheme}//${location.host}/api`, { token });
gateway.on("open", () => {
    setConnection("connected");
    loadReaders();
});
gateway.on("close", () => setConnection("disconnected"));
for (const name of ["card.arrived", "card.left", "reader.offline", "reader.online"])
    gateway.on(name, (params) => onNotification(name, params));

$("dump").addEventListener("click", dumpCard);
$("ndef-read").addEventListener("click", readNdef);
$("ndef-review").addEventListener("click", reviewNdefWrite);
$("ndef-yes").addEventListener("click", confirmNdefWrite);
$("ndef-cancel").addEventListener("click", () => {
    cancelNdefWrite();
    showMessage("Nothing written.");
});
$("ndef-kind").addEventListener("change", () => {
    $("ndef-value").placeholder = $("ndef-kind").value === "uri" ? "https://example.com" : "a text";
    $("ndef-lang").disabled = $("ndef-kind").value !== "text";
});
$("read-block").addEventListener("click", readBlock);
$("write-review").addEventListener("click", reviewWrite);
$("write-yes").addEventListener("click", confirmWrite);
$("write-cancel").addEventListener("click", () => {
    cancelWrite();
    showMessage("Nothing written.");
});
$("block-number").addEventListener("change", () => {
    const block = Number($("block-number").value);
    if (Number.isInteger(block) && block >= 0 && (!state.image || block < state.image.blocks.length))
        selectBlock(block);
});
renderCard();
renderNdef();
$("ndef-lang").disabled = true;
