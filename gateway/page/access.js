// The access bits of a sector trailer, decoded to the words the quelt tool uses: who may read, write,
// increment and decrement each block group, who may read and write each field of the trailer, and the trailers
// that would lock a sector for good.
import { blocksInSector, firstBlockOf, toHex } from "./card.js";

const N = 0, A = 1, B = 2, AB = 3;

// Indexed by condition C1C2C3 read as a number: read, write, increment, decrement/transfer/restore.
const DATA_RIGHTS = [
    [AB, AB, AB, AB], // 000
    [AB, N, N, AB], // 001
    [AB, N, N, N], // 010
    [B, B, N, N], // 011
    [AB, B, N, N], // 100
    [B, N, N, N], // 101
    [AB, B, B, AB], // 110
    [N, N, N, N], // 111
];

// Indexed by condition: [read, write] of key A, of the access bits, of key B.
const TRAILER_RIGHTS = [
    [[N, A], [A, N], [A, A]], // 000
    [[N, A], [A, A], [A, A]], // 001
    [[N, N], [A, N], [A, N]], // 010
    [[N, B], [AB, B], [N, B]], // 011
    [[N, B], [AB, N], [N, B]], // 100
    [[N, N], [AB, B], [N, N]], // 101
    [[N, N], [AB, N], [N, N]], // 110
    [[N, N], [AB, N], [N, N]], // 111
];

export const TRAILER_GROUP = 3;
export const OPERATIONS = ["read", "write", "increment", "decrement, transfer, restore"];
export const TRAILER_FIELDS = ["key A", "access bits", "key B"];

const PRESETS = [
    { name: "transport", condition: [0, 0, 0, 1] },
    { name: "read-only", condition: [2, 2, 2, 3] },
    { name: "key-b-writes", condition: [4, 4, 4, 3] },
    { name: "value", condition: [6, 6, 6, 3] },
];

function bit(byte, position) {
    return (byte >> position) & 1;
}

// bytes: the three access bytes (trailer bytes 6 to 8). Each group's C1C2C3 as a number with C1 the high bit,
// groups 0 to 2 the data, 3 the trailer; contradicted has bit g set when a bit of group g disagrees with its
// inverted copy.
export function decodeAccessBits(bytes) {
    const condition = [];
    let contradicted = 0;
    for (let group = 0; group < 4; ++group) {
        const c1 = bit(bytes[1], 4 + group), c2 = bit(bytes[2], group), c3 = bit(bytes[2], 4 + group);
        if (bit(bytes[0], group) === c1 || bit(bytes[0], 4 + group) === c2 || bit(bytes[1], group) === c3)
            contradicted |= 1 << group;
        condition.push((c1 << 2) | (c2 << 1) | c3);
    }
    return { condition, contradicted, valid: contradicted === 0 };
}

// Where the trailer lets key A read key B, key B authenticates but opens nothing.
export function keyBIsAKey(trailerCondition) {
    return (TRAILER_RIGHTS[trailerCondition][2][0] & A) === 0;
}

function effective(rights, trailerCondition) {
    return keyBIsAKey(trailerCondition) ? rights : rights & A;
}

export function dataHolders(access, group, operation) {
    return effective(DATA_RIGHTS[access.condition[group]][operation], access.condition[TRAILER_GROUP]);
}

// write: false for the read right, true for the write right.
export function trailerHolders(trailerCondition, field, write) {
    return effective(TRAILER_RIGHTS[trailerCondition][field][write ? 1 : 0], trailerCondition);
}

export function holdersName(holders) {
    return ["never", "A", "B", "A or B"][holders];
}

export function conditionBits(condition) {
    return `${(condition >> 2) & 1}${(condition >> 1) & 1}${condition & 1}`;
}

export function accessBitsChangeable(trailerCondition) {
    return trailerHolders(trailerCondition, 1, true) !== N;
}

// The preset the conditions match ("transport", ...), or null.
export function presetName(access) {
    const preset = PRESETS.find((p) => p.condition.every((c, group) => c === access.condition[group]));
    return preset ? preset.name : null;
}

// "block 4" or, in a 16-block sector, "blocks 128-132": the names of a sector's three data groups.
export function groupNames(sector) {
    const first = firstBlockOf(sector);
    const size = blocksInSector(sector) === 4 ? 1 : 5;
    return [0, 1, 2].map((group) => {
        const from = first + group * size;
        return size === 1 ? `block ${from}` : `blocks ${from}-${from + size - 1}`;
    });
}

// What a user must know beyond the table, one sentence each.
export function accessNotes(access, names) {
    const notes = [];
    const trailer = access.condition[TRAILER_GROUP];
    if (!access.valid) {
        const groups = [0, 1, 2, 3]
            .filter((group) => (access.contradicted >> group) & 1)
            .map((group) => (group === TRAILER_GROUP ? "the trailer" : names[group]));
        notes.push(`CONTRADICTING: the bits of ${groups.join(", ")} disagree with their inverted copies; a card ` +
            "refuses every access to such a sector, for good");
    }
    if (!keyBIsAKey(trailer))
        notes.push("key B can be read, so it is no key: it authenticates but opens nothing");
    if (access.valid && !accessBitsChangeable(trailer))
        notes.push("no key may change these access bits again: the sector keeps these rights, and the keys they " +
            "protect, for good");
    return notes;
}

// Why a trailer must not be written (its access bits contradict themselves, or no key could change them
// again), or "" when it may.
export function trailerProblem(trailer) {
    const bits = trailer.subarray(6, 9);
    const access = decodeAccessBits(bits);
    if (!access.valid)
        return `access bits ${toHex(bits, true)} contradict themselves: a card refuses every access to such a ` +
            "sector, for good";
    const condition = access.condition[TRAILER_GROUP];
    if (!accessBitsChangeable(condition))
        return `access bits ${toHex(bits, true)} (trailer condition ${conditionBits(condition)}) let no key ` +
            "change them again: the sector would keep them, and the keys they protect, for good";
    return "";
}
