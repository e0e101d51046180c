// A MIFARE Classic card's layout, its bytes as hex and text, and value blocks: what the page needs to show a
// card the gateway read.

export const BLOCK_SIZE = 16;
export const KEY_SIZE = 6;
export const TRAILER_ACCESS = 6; // the three access bytes, then the general-purpose byte at 9
export const TRAILER_KEY_B = 10;

// Sectors 0 to 31 hold 4 blocks; a 4K card's sectors 32 to 39 hold 16.
export function sectorCount(blocks) {
    return blocks <= 128 ? blocks / 4 : 32 + (blocks - 128) / 16;
}

export function sectorOf(block) {
    return block < 128 ? Math.floor(block / 4) : 32 + Math.floor((block - 128) / 16);
}

export function firstBlockOf(sector) {
    return sector < 32 ? 4 * sector : 128 + 16 * (sector - 32);
}

export function blocksInSector(sector) {
    return sector < 32 ? 4 : 16;
}

export function trailerOf(sector) {
    return firstBlockOf(sector) + blocksInSector(sector) - 1;
}

export function isTrailer(block) {
    return block === trailerOf(sectorOf(block));
}

// The bytes of a hex string, blanks allowed between digits; null for anything else.
export function parseHex(text) {
    const digits = text.replace(/\s+/g, "");
    if (digits.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(digits))
        return null;
    const bytes = new Uint8Array(digits.length / 2);
    for (let i = 0; i < bytes.length; ++i)
        bytes[i] = parseInt(digits.substr(2 * i, 2), 16);
    return bytes;
}

// A block as a dump holds it: 32 hex digits, "--" for each byte not known. {bytes, unknown} with unknown[i] true
// for such a byte (its byte 0), or null for text in any other form.
export function parseBlockText(text) {
    if (typeof text !== "string" || !/^([0-9a-fA-F]{2}|--){16}$/.test(text))
        return null;
    const pairs = text.match(/../g);
    const unknown = pairs.map((pair) => pair === "--");
    const bytes = Uint8Array.from(pairs, (pair) => (pair === "--" ? 0 : parseInt(pair, 16)));
    return { bytes, unknown };
}

export function toHex(bytes, spaced = false) {
    return Array.from(bytes, (byte) => byte.toString(16).toUpperCase().padStart(2, "0")).join(spaced ? " " : "");
}

// The bytes as text, a dot for each byte that is not printable ASCII, as the tool shows a block.
export function printable(bytes) {
    return Array.from(bytes, (byte) => (byte >= 0x20 && byte < 0x7f ? String.fromCharCode(byte) : ".")).join("");
}

// A value block: the value, its inverse and the value again, little-endian, then the address byte, its inverse,
// the address, its inverse. Null for a block in any other form.
export function decodeValueBlock(bytes) {
    for (let i = 0; i < 4; ++i)
        if (bytes[i] !== bytes[8 + i] || bytes[i] !== (~bytes[4 + i] & 0xff))
            return null;
    if (bytes[12] !== bytes[14] || bytes[13] !== bytes[15] || bytes[12] !== (~bytes[13] & 0xff))
        return null;
    const value = new DataView(bytes.buffer, bytes.byteOffset, 4).getInt32(0, true);
    return { value, address: bytes[12] };
}

// What a block is beyond its bytes, as the tool notes it.
export function blockNote(block, bytes) {
    if (block === 0)
        return "manufacturer block";
    if (isTrailer(block))
        return "trailer";
    if (!bytes)
        return "";
    const value = decodeValueBlock(bytes);
    return value ? `value ${value.value} (address ${value.address})` : "";
}
