// Generated from gateway/api/openrpc.json by scripts/generate.mjs (npm run generate); do not edit.
// quelt-gateway 1.0.0

/* eslint-disable */

/** a reader's name, as readers.list gives it */
export type ReaderName = string;

/** bytes in upper-case hex */
export type Hex = string;

/** a key: 12 hex digits, either case */
export type Key = string;

/** 1 to 256 keys, each tried as key A and as key B */
export type KeyList = Key[];

/** a block's 16 bytes */
export type BlockHex = string;

export type Card = {
    uid: string;
    atqa: string;
    sak: string;
    /** the card's type by its SAK ("MIFARE Classic 1K", ...), "unknown" for a SAK that names no Classic card */
    type: string;
};

/** an NDEF record in the card engine's JSON form (docs/ndef.md), named by its type */
export type RecordType = {
    type: "uri" | "text" | "mime" | "smart_poster" | "absolute_uri" | "external" | "empty" | "raw";
    [key: string]: unknown;
};

/** a card in the JSON dump format (what card.dump answers, quelt dump -o card.json writes); "--" for a byte not known */
export type Dump = {
    Created?: string;
    FileType?: string;
    Card?: {
        UID?: string;
        ATQA?: string;
        SAK?: string;
        [key: string]: unknown;
    };
    blocks: {
        [key: string]: string;
    };
    SectorKeys?: SectorKeys;
    [key: string]: unknown;
};

export type SectorKeys = {
    [key: string]: {
        KeyA: string | null;
        KeyB: string | null;
        AccessConditions?: string;
        [key: string]: unknown;
    };
};

export type Sectors = number[];

export type Empty = { [key: string]: never };

export type StatusErrorData = {
    status: number;
    name: string;
    reader: string;
    /** a link's failure in the library's words */
    cause?: string;
    /** a trailer write's fields the key may not write */
    fields?: string[];
    written?: boolean;
    fits?: number;
    [key: string]: unknown;
};

export type ReaderBusyData = {
    reader: string;
    limit: number;
};

export type OtherCardData = {
    reader: string;
    /** the UID the call named */
    expected: string;
    /** the UID of the card that answered the select */
    found: string;
};

/** an event's name: card.arrived, card.left, reader.online or reader.offline; another is answered "provided event invalid" */
export type EventName = string;

/** rpc.discover: This document */
export type RpcDiscoverParams = { [key: string]: never };

export type RpcDiscoverResult = {
    openrpc: string;
    info: {
        [key: string]: unknown;
    };
    methods: unknown[];
    [key: string]: unknown;
};

/** readers.list: The readers served, each with its state and the card in its field */
export type ReadersListParams = {
    /** only the reader of this name */
    reader?: ReaderName;
};

export type ReadersListResult = {
    name: string;
    port: string;
    online: boolean;
    /** while the reader is offline, why; else null */
    error: string | null;
    card: Card | null;
}[];

/** card.scan: Wakes and selects the card in the field */
export type CardScanParams = {
    /** the reader's name */
    reader: ReaderName;
};

export type CardScanResult = Card;

/** card.read: Blocks of one sector, read with a key */
export type CardReadParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the block's number */
    block: number;
    /** the blocks to read from `block`, all in its sector */
    count?: number;
    /** the sector's key (default FFFFFFFFFFFF) */
    key?: Key;
    /** which key `key` is */
    key_type?: "A" | "B" | "a" | "b";
};

export type CardReadResult = {
    blocks: BlockHex[];
};

/** card.write: Blocks of one sector written with a key */
export type CardWriteParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the block's number */
    block: number;
    /** 32 hex digits for each of 1 to 15 blocks, all in the sector of `block` */
    data: string;
    /** the sector's key (default FFFFFFFFFFFF) */
    key?: Key;
    /** which key `key` is */
    key_type?: "A" | "B" | "a" | "b";
    /** write trailer access bits the checks refuse, and trailer fields the key cannot read */
    force?: boolean;
    /** write block 0 (UID, BCC, SAK, ATQA) onto a card that takes it: alone, after checks */
    block0?: boolean;
    /** the UID of the card the call is for (8 or 14 hex digits, either case): a card of another UID in the field is refused (-32001) and nothing is sent to it after the select */
    uid?: string;
};

export type CardWriteResult = {
    written: number;
} | {
    written: 1;
    card: {
        uid: string;
        atqa: string;
        sak: string;
    } | null;
};

/** card.value: A value block incremented, decremented, restored, read or set */
export type CardValueParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the value block's number (never a sector trailer; never block 0 for set) */
    block: number;
    /** the operation: increment, decrement and restore transfer back to the block; get reads the value and address byte, nothing written; set writes the block as a value block holding `value` */
    operation: "increment" | "decrement" | "restore" | "get" | "set";
    /** the amount: required by increment and decrement, ignored by restore, refused by get and set */
    amount?: number;
    /** for set alone, and required by it: the value the block is to hold, a signed 32-bit integer */
    value?: number;
    /** the sector's key (default FFFFFFFFFFFF) */
    key?: Key;
    /** which key `key` is */
    key_type?: "A" | "B" | "a" | "b";
    /** the UID of the card the call is for (8 or 14 hex digits, either case): a card of another UID in the field is refused (-32001) and nothing is sent to it after the select */
    uid?: string;
};

export type CardValueResult = {
    value: number;
    /** get and set: the block's address byte (set keeps the one the block held where it was a value block, else writes the block's number) */
    address?: number;
};

/** card.dump: The whole card in the JSON dump format */
export type CardDumpParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the keys to try on each sector (default ["FFFFFFFFFFFF"]) */
    keys?: KeyList;
};

export type CardDumpResult = Dump & {
    cancelled?: true;
    [key: string]: unknown;
};

/** card.keys: A key search over the card's sectors */
export type CardKeysParams = {
    /** the reader's name */
    reader: ReaderName;
    /** keys tried first */
    keys?: KeyList;
    /** "builtin" (the default where keys is not given) or 1 to 65536 keys, tried after keys */
    dictionary?: "builtin" | Key[];
    /** look for key A and key B of each sector, not one key that opens it */
    both_keys?: boolean;
};

export type CardKeysResult = {
    SectorKeys: SectorKeys;
    sectors: number;
    sectors_open: Sectors;
    keys: number;
    keys_tried: number;
    authentications: number;
    exchanges: number;
    seconds: number;
    cancelled: boolean;
};

/** card.restore: A card image in the JSON dump format written onto the card, or its plan */
export type CardRestoreParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the image */
    image: Dump;
    /** the keys that open the sectors (default the transport key) */
    keys?: KeyList;
    /** answer the plan, write nothing */
    dry_run?: boolean;
    /** write the trailers too */
    trailers?: boolean;
    /** trailers whose access bits the checks refuse */
    force?: boolean;
    /** block 0 too, checked, written after every other block */
    block0?: boolean;
    /** only these sectors are written; the others' blocks are "not_chosen" in the plan (-32602 for a sector the card does not have); default every sector */
    sectors?: number[];
    /** the UID of the card the call is for (8 or 14 hex digits, either case): a card of another UID in the field is refused (-32001) and nothing is sent to it after the select */
    uid?: string;
};

export type CardRestoreResult = {
    plan: {
        block: number;
        action: "write" | "equal" | "unknown" | "trailer" | "no_key" | "block_zero" | "not_chosen";
        reason?: string;
    }[];
    write: number;
} | {
    written: number;
    equal: number;
};

/** card.ndef.read: The card's NDEF message */
export type CardNdefReadParams = {
    /** the reader's name */
    reader: ReaderName;
    /** keys tried after the public ones, each as key A and key B */
    keys?: KeyList;
};

export type CardNdefReadResult = {
    records: RecordType[];
    message: Hex;
    sectors: Sectors;
    capacity: number;
    read_only: boolean;
};

/** card.ndef.write: An NDEF message in place of the card's */
export type CardNdefWriteParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the records (at most 256) */
    records?: RecordType[];
    /** the message's bytes in hex (at most 65534) */
    message?: string;
    /** keys tried after the public ones, each as key A and key B */
    keys?: KeyList;
    /** the UID of the card the call is for (8 or 14 hex digits, either case): a card of another UID in the field is refused (-32001) and nothing is sent to it after the select */
    uid?: string;
};

export type CardNdefWriteResult = {
    written: number;
};

/** card.ndef.format: The card formatted for NDEF */
export type CardNdefFormatParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the issuer's key B of every sector formatted */
    key_b: Key;
    /** the NDEF sectors wanted, of those the card has (1 to 15 on a 1K card; -32602 for one beyond); default every one the keys open */
    sectors?: number[];
    /** the sectors' keys now (the transport key is tried too) */
    keys?: KeyList;
    /** take sectors the directory gives another application */
    take_used?: boolean;
    /** the UID of the card the call is for (8 or 14 hex digits, either case): a card of another UID in the field is refused (-32001) and nothing is sent to it after the select */
    uid?: string;
};

export type CardNdefFormatResult = {
    formatted: Sectors;
    skipped: string[];
};

/** card.ndef.erase: The message emptied, or the NDEF sectors back to transport configuration */
export type CardNdefEraseParams = {
    /** the reader's name */
    reader: ReaderName;
    /** keys tried after the public ones, each as key A and key B */
    keys?: KeyList;
    /** back to transport configuration */
    transport?: boolean;
    /** the issuer's key B: required with transport */
    key_b?: Key;
    /** the UID of the card the call is for (8 or 14 hex digits, either case): a card of another UID in the field is refused (-32001) and nothing is sent to it after the select */
    uid?: string;
};

export type CardNdefEraseResult = Empty;

/** card.ndef.lock: The NDEF sectors and the directory made read-only for good */
export type CardNdefLockParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the issuer's key B that may write the trailers */
    key_b: Key;
    /** exactly "read-only forever": it cannot be undone */
    confirm: "read-only forever";
    /** keys tried after the public ones, each as key A and key B */
    keys?: KeyList;
    /** the UID of the card the call is for (8 or 14 hex digits, either case): a card of another UID in the field is refused (-32001) and nothing is sent to it after the select */
    uid?: string;
};

export type CardNdefLockResult = Empty;

/** image.save: A card image in the JSON dump format as the bytes of a dump file */
export type ImageSaveParams = {
    /** the image, as card.dump answers it */
    image: Dump;
    /** the file's format, by its extension */
    format: "json" | "nfc" | "mct" | "bin" | "mfd" | "eml";
};

export type ImageSaveResult = {
    /** the file's bytes in base64 */
    data: string;
    /** a file name to suggest: card-UID.format */
    name: string;
    bytes: number;
};

/** image.load: A dump file's bytes as a card image in the JSON dump format */
export type ImageLoadParams = {
    /** the file's bytes in base64, at most 262144 bytes */
    data: string;
    /** the file's name, which messages name it by; its extension gives the format where format is not given */
    name?: string;
    /** the file's format, by its extension */
    format?: "json" | "nfc" | "mct" | "bin" | "mfd" | "eml";
};

export type ImageLoadResult = {
    image: Dump;
    card: Card;
    format: "json" | "nfc" | "mct" | "bin" | "eml";
    /** what the file states that block 0 contradicts */
    notes: string[];
};

/** card.cancel: Stops the caller's own running card.keys and card.dump calls */
export type CardCancelParams = {
    /** only those on this reader */
    reader?: ReaderName;
};

export type CardCancelResult = {
    cancelled: number;
};

/** rpc.on: Chooses events for the connection (rpc-websockets' subscribe) */
export type RpcOnParams = {
    /** an event's name; more may follow (the last param repeats), up to 64 in all */
    event: EventName;
};

export type RpcOnResult = {
    [key: string]: "ok" | "provided event invalid" | "socket has already been subscribed to event";
};

/** rpc.off: Gives up events for the connection (rpc-websockets' unsubscribe) */
export type RpcOffParams = {
    /** an event's name; more may follow (the last param repeats), up to 64 in all */
    event: EventName;
};

export type RpcOffResult = {
    [key: string]: "ok" | "provided event invalid" | "not subscribed";
};

/** reader.led: The reader's LED */
export type ReaderLedParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the first LED byte */
    p1?: number;
    /** the second LED byte */
    p2?: number;
};

export type ReaderLedResult = Empty;

/** reader.beep: The reader's buzzer */
export type ReaderBeepParams = {
    /** the reader's name */
    reader: ReaderName;
    /** the buzzer byte */
    p1?: number;
};

export type ReaderBeepResult = Empty;

/** card.arrived: A card came into a reader's field */
export type CardArrivedParams = {
    /** the reader */
    reader: ReaderName;
    /** its UID */
    uid: string;
    /** its ATQA */
    atqa: string;
    /** its SAK */
    sak: string;
    /** its type, as card.scan gives it */
    type: string;
    /** its NDEF records, where the public keys open them */
    ndef?: RecordType[];
};

/** card.left: The card left a reader's field */
export type CardLeftParams = {
    /** the reader */
    reader: ReaderName;
    /** the card's UID */
    uid: string;
};

/** reader.offline: A reader stopped answering */
export type ReaderOfflineParams = {
    /** the reader */
    reader: ReaderName;
    /** why, as readers.list says ("" when the library has no words for it) */
    error: string;
};

/** reader.online: A reader answers again */
export type ReaderOnlineParams = {
    /** the reader */
    reader: ReaderName;
};

/** card.dump.progress: A dump's progress */
export type CardDumpProgressParams = {
    /** the reader */
    reader: ReaderName;
    /** the card.dump request's id */
    id: string | number | null;
    /** the sectors read so far */
    sector: number;
    /** the card's sectors */
    sectors: number;
};

/** card.keys.progress: A key search's progress */
export type CardKeysProgressParams = {
    /** the reader */
    reader: ReaderName;
    /** the card.keys request's id */
    id: string | number | null;
    /** keys to try in all */
    keys: number;
    /** keys tried */
    keys_tried: number;
    /** the card's sectors */
    sectors: number;
    /** sectors opened */
    sectors_open: number;
    /** estimated; null before there is anything to go by */
    seconds_left: number | null;
};

/** The gateway's methods by name: what each takes and answers. */
export interface Methods {
    "rpc.discover": { params: RpcDiscoverParams; result: RpcDiscoverResult };
    "readers.list": { params: ReadersListParams; result: ReadersListResult };
    "card.scan": { params: CardScanParams; result: CardScanResult };
    "card.read": { params: CardReadParams; result: CardReadResult };
    "card.write": { params: CardWriteParams; result: CardWriteResult };
    "card.value": { params: CardValueParams; result: CardValueResult };
    "card.dump": { params: CardDumpParams; result: CardDumpResult };
    "card.keys": { params: CardKeysParams; result: CardKeysResult };
    "card.restore": { params: CardRestoreParams; result: CardRestoreResult };
    "card.ndef.read": { params: CardNdefReadParams; result: CardNdefReadResult };
    "card.ndef.write": { params: CardNdefWriteParams; result: CardNdefWriteResult };
    "card.ndef.format": { params: CardNdefFormatParams; result: CardNdefFormatResult };
    "card.ndef.erase": { params: CardNdefEraseParams; result: CardNdefEraseResult };
    "card.ndef.lock": { params: CardNdefLockParams; result: CardNdefLockResult };
    "image.save": { params: ImageSaveParams; result: ImageSaveResult };
    "image.load": { params: ImageLoadParams; result: ImageLoadResult };
    "card.cancel": { params: CardCancelParams; result: CardCancelResult };
    "rpc.on": { params: RpcOnParams; result: RpcOnResult };
    "rpc.off": { params: RpcOffParams; result: RpcOffResult };
    "reader.led": { params: ReaderLedParams; result: ReaderLedResult };
    "reader.beep": { params: ReaderBeepParams; result: ReaderBeepResult };
}

/** The notifications the gateway sends, by name: their params. */
export interface Notifications {
    "card.arrived": CardArrivedParams;
    "card.left": CardLeftParams;
    "reader.offline": ReaderOfflineParams;
    "reader.online": ReaderOnlineParams;
    "card.dump.progress": CardDumpProgressParams;
    "card.keys.progress": CardKeysProgressParams;
}

/** The error codes the gateway answers with, by name. */
export const ErrorCode = {
    /** Parse error */
    ParseError: -32700,
    /** Invalid Request */
    InvalidRequest: -32600,
    /** Method not found */
    MethodNotFound: -32601,
    /** Invalid params: a missing, unknown or malformed parameter, an unknown reader, blocks outside one sector, a trailer refused */
    InvalidParams: -32602,
    /** Internal error */
    InternalError: -32603,
    /** the reader is busy with your earlier calls */
    ReaderBusy: -32000,
    /** no card answered */
    NoCard: 1001,
    /** authentication refused */
    AuthFailed: 1002,
    /** the access bits, the authenticated sector or block 0 forbid the operation */
    NotPermitted: 1003,
    /** the block is not in value-block format */
    BadValueBlock: 1005,
    /** the reader refused the payload */
    BadArgument: 1006,
    /** the reader does not have this command */
    UnknownCommand: 1007,
    /** the reply was malformed */
    ErrFrame: 1032,
    /** no reply from the reader */
    ErrComm: 1033,
    /** the port could not be opened, configured or closed */
    ErrPort: 1034,
    /** an argument no frame can carry */
    ErrParam: 1035,
    /** the card has no NDEF application */
    NoNdef: 1270,
    /** the directory or the message is malformed */
    NdefData: 1271,
    /** the message does not fit the NDEF sectors */
    NoRoom: 1272,
    /** the NDEF sectors are read-only */
    ReadOnly: 1273,
    /** the card in the field is not the one named by uid */
    OtherCard: -32001,
} as const;

export type ErrorCodeValue = (typeof ErrorCode)[keyof typeof ErrorCode];

/** An error's data: the reader busy (-32000) or a status of the library (codes 1000 and up). */
export type ErrorData = ReaderBusyData | StatusErrorData;
