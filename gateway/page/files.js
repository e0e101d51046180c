// Dump files: the card read on the page saved as a file, and a file written onto the card. The gateway's card
// engine does every conversion (image.save, image.load) and plans the write (card.restore with dry_run); the page
// only carries the bytes, shows the plan block by block, and writes the sectors chosen after a second click.
// What comes from a file or a card is shown as text, never as markup.
import { $, element } from "./dom.js";

// A dump file is read up to this size, as the tool reads one; the gateway refuses a larger one too.
export const MAX_FILE_BYTES = 256 * 1024;

export function bytesToBase64(bytes) {
    let text = "";
    for (let at = 0; at < bytes.length; at += 0x8000)
        text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
    return btoa(text);
}

export function base64ToBytes(text) {
    const binary = atob(text);
    return Uint8Array.from(binary, (char) => char.charCodeAt(0));
}

// The sector of a block, as card.js lays the card out.
function sectorOfBlock(block) {
    return block < 128 ? Math.floor(block / 4) : 32 + Math.floor((block - 128) / 16);
}

// A block's hex from a dump's "blocks", spaced, "--" kept for a byte not known.
function spacedBlock(hex) {
    return typeof hex === "string" ? hex.match(/../g).join(" ") : "not read";
}

const ACTION_WORDS = {
    write: "written",
    equal: "held already",
    unknown: "skipped",
    trailer: "skipped",
    no_key: "skipped",
    block_zero: "skipped",
    not_chosen: "not chosen",
};

// hooks: call(method, params) -> Promise, the page's rpc helper; reader() -> the reader shown ({name, card}) or
// null; keys() -> the keys typed into the page's "Keys to try", each 12 hex digits; cardWritten(reader) after a
// write, for the page to read the card again.
export function setupFiles(hooks) {
    const files = {
        dump: null, // the card read whole: {reader, uid, image (card.dump's answer)}
        plan: null, // the file's write waiting for its confirmation: {reader, uid, name, image, plan}
        link: null, // the object URL of the file last saved
    };

    function say(text, kind = "info") {
        const message = $("files-message");
        message.textContent = text;
        message.dataset.kind = kind;
    }

    function render() {
        const reader = hooks.reader();
        const dump = files.dump && reader && files.dump.reader === reader.name ? files.dump : null;
        $("save-as").disabled = !dump;
        $("save-caption").textContent = dump ? `of ${dump.uid}` : "read the whole card first";
        $("file-plan").disabled = !(reader && reader.card);
    }

    // Saving

    async function saveAs() {
        const reader = hooks.reader();
        const dump = files.dump && reader && files.dump.reader === reader.name ? files.dump : null;
        if (!dump)
            return;
        const format = $("save-format").value;
        let saved;
        try {
            saved = await hooks.call("image.save", { image: dump.image, format });
        } catch (error) {
            say(`Saving as .${format}: ${error.message}`, "error");
            return;
        }
        if (files.link)
            URL.revokeObjectURL(files.link);
        const blob = new Blob([base64ToBytes(saved.data)], { type: "application/octet-stream" });
        files.link = URL.createObjectURL(blob);
        const link = $("save-link");
        link.href = files.link;
        link.download = saved.name;
        link.textContent = saved.name;
        link.hidden = false;
        link.click();
        say(`Saved ${saved.name} (${saved.bytes} bytes).`, "ok");
    }

    // Writing a file

    function cancelPlan() {
        files.plan = null;
        $("file-confirm").hidden = true;
        $("file-diff").replaceChildren();
        $("file-sectors").replaceChildren();
    }

    async function planFile() {
        cancelPlan();
        const reader = hooks.reader();
        const file = $("dump-file").files[0];
        if (!reader || !reader.card) {
            say("No card in the field.", "error");
            return;
        }
        if (!file) {
            say("Choose a dump file first.", "error");
            return;
        }
        // Refused before a byte is sent, in the words the gateway and the tool use.
        if (file.size > MAX_FILE_BYTES) {
            say(`${file.name}: larger than ${MAX_FILE_BYTES} bytes, more than a dump holds`, "error");
            return;
        }
        let keys;
        try {
            keys = hooks.keys();
        } catch (error) {
            say(error.message, "error");
            return;
        }
        say(`Planning the write of ${file.name}…`);
        let loaded, planned;
        try {
            const data = bytesToBase64(new Uint8Array(await file.arrayBuffer()));
            loaded = await hooks.call("image.load", { data, name: file.name });
            const params = { reader: reader.name, image: loaded.image, dry_run: true };
            if (keys.length)
                params.keys = keys;
            planned = await hooks.call("card.restore", params);
        } catch (error) {
            say(`${file.name}: ${error.message}`, "error");
            return;
        }
        files.plan = { reader: reader.name, uid: reader.card.uid, name: file.name, image: loaded.image, keys,
                       plan: planned.plan };
        showPlan(loaded);
    }

    function showPlan(loaded) {
        const plan = files.plan;
        const now = files.dump && files.dump.reader === plan.reader && files.dump.uid === plan.uid ?
            files.dump.image.blocks : null;
        const writes = new Set(plan.plan.filter((entry) => entry.action === "write")
            .map((entry) => sectorOfBlock(entry.block)));

        const sectors = $("file-sectors");
        for (const sector of [...writes].sort((a, b) => a - b)) {
            const label = element("label", "check");
            const box = element("input");
            box.type = "checkbox";
            box.checked = true;
            box.dataset.sector = sector;
            box.addEventListener("change", markChosen);
            label.append(box, ` sector ${sector}`);
            sectors.append(label);
        }

        const diff = $("file-diff");
        const head = element("tr", "head");
        for (const name of ["block", "card now", "file", "what"])
            head.append(element("th", "", name));
        diff.append(head);
        for (const entry of plan.plan) {
            const row = element("tr");
            row.dataset.block = entry.block;
            row.dataset.sector = sectorOfBlock(entry.block);
            row.dataset.action = entry.action;
            row.append(element("td", "number", String(entry.block)),
                element("td", "mono", now ? spacedBlock(now[entry.block]) : "not read"),
                element("td", "mono", spacedBlock(loaded.image.blocks[entry.block])),
                element("td", "what", ""));
            diff.append(row);
        }
        const card = loaded.card;
        const other = card.uid !== plan.uid ? ` (the file is of card ${card.uid})` : "";
        $("file-summary").textContent = `Write ${plan.name} to card ${plan.uid} on ${plan.reader}${other}? ` +
            "Only the blocks marked \"written\", of the sectors chosen, are written.";
        for (const note of loaded.notes)
            $("file-summary").append(element("span", "note", ` ${note}`));
        $("file-yes").disabled = writes.size === 0;
        markChosen();
        $("file-confirm").hidden = false;
        say(writes.size ? "" : "The card holds the file already, or nothing of it can be written.",
            writes.size ? "info" : "ok");
    }

    function chosenSectors() {
        return Array.from($("file-sectors").querySelectorAll("input[type=checkbox]"))
            .filter((box) => box.checked).map((box) => Number(box.dataset.sector));
    }

    // Each row says what the write does with its block, the sectors left out counted as not chosen.
    function markChosen() {
        const chosen = new Set(chosenSectors());
        let count = 0;
        for (const row of $("file-diff").querySelectorAll("tr[data-block]")) {
            const entry = files.plan.plan.find((each) => each.block === Number(row.dataset.block));
            const left = entry.action === "write" && !chosen.has(Number(row.dataset.sector));
            const action = left ? "not_chosen" : entry.action;
            row.dataset.shown = action;
            const words = ACTION_WORDS[action] || action;
            const why = entry.reason && words === "skipped" ? `: ${entry.reason}` : "";
            row.querySelector(".what").textContent = words + why;
            count += action === "write" ? 1 : 0;
        }
        $("file-yes").disabled = count === 0;
        $("file-yes").textContent = `Write ${count} block${count === 1 ? "" : "s"} to the card`;
    }

    async function confirmFile() {
        const plan = files.plan;
        const sectors = chosenSectors();
        if (!plan || !sectors.length)
            return;
        cancelPlan();
        const params = { reader: plan.reader, image: plan.image, sectors };
        if (plan.keys.length)
            params.keys = plan.keys;
        let result;
        try {
            result = await hooks.call("card.restore", params);
        } catch (error) {
            say(`Writing ${plan.name}: ${error.message}`, "error");
            return;
        }
        say(`Wrote ${result.written} block${result.written === 1 ? "" : "s"} of ${plan.name} to card ` +
            `${plan.uid} (sector${sectors.length === 1 ? "" : "s"} ${sectors.join(", ")}).`, "ok");
        hooks.cardWritten(plan.reader);
    }

    $("save-as").addEventListener("click", saveAs);
    $("file-plan").addEventListener("click", planFile);
    $("file-yes").addEventListener("click", confirmFile);
    $("file-cancel").addEventListener("click", () => {
        cancelPlan();
        say("Nothing written.");
    });
    render();

    return {
        // The card read whole on `reader` (card.dump's answer), or null when the page shows none.
        cardRead(reader, image) {
            files.dump = reader && image ? { reader, uid: (image.Card || {}).UID || "", image } : null;
            render();
        },
        // The reader shown, or its card, changed.
        update() {
            const reader = hooks.reader();
            if (files.plan && (!reader || reader.name !== files.plan.reader || !reader.card ||
                               reader.card.uid !== files.plan.uid))
                cancelPlan();
            render();
        },
    };
}
