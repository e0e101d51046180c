// Generated from the card engine's export table (bindings/generator/card_exports.py) by
// bindings/generator/generate.py: change the table or the generator, then run the generator; do not edit this
// file.
//
// The card engine for Delphi and Free Pascal: the declarations of every function of quelt-card.dll
// (libquelt-card.so elsewhere), with its statuses, constants and records. Every function but the two that
// name a status returns one: 0 is success, 1 to 255 the reader's and the library's statuses passed
// through, $100 and above the engine's own. A parameter named like a Pascal word ends in _, a constant
// named like a function (the value operations) in _OP.
unit quelt_card;

{$IFDEF FPC}{$MODE DELPHI}{$PACKRECORDS C}{$ENDIF}

interface

uses
  quelt;

const
  QueltCardLibrary = {$IFDEF MSWINDOWS}'quelt-card.dll'{$ELSE}'quelt-card'{$ENDIF};

  QUELT_CARD_OK = $000;
  QUELT_CARD_ERR_NULL = $101;
  QUELT_CARD_ERR_HANDLE = $102;
  QUELT_CARD_ERR_LINK_CLOSED = $103;
  QUELT_CARD_ERR_BUSY = $104;
  QUELT_CARD_ERR_ARGUMENT = $105;
  QUELT_CARD_ERR_NO_KEY = $106;
  QUELT_CARD_ERR_REFUSED = $107;
  QUELT_CARD_ERR_FILE = $108;
  QUELT_CARD_ERR_CANCELLED = $109;
  QUELT_CARD_PARTIAL = $10A;
  QUELT_CARD_ERR_BUFFER = $10B;
  QUELT_CARD_ERR_NOT_VALUE = $10C;
  QUELT_CARD_ERR_INTERNAL = $10D;
  QUELT_CARD_KEY_A = $000;
  QUELT_CARD_KEY_B = $001;
  QUELT_CARD_KEY_BOTH = $002;
  QUELT_CARD_MINI = $000;
  QUELT_CARD_1K = $001;
  QUELT_CARD_2K = $002;
  QUELT_CARD_4K = $003;
  QUELT_CARD_TRAILERS = $001;
  QUELT_CARD_FORCE = $002;
  QUELT_CARD_SKIP_EQUAL = $004;
  QUELT_CARD_BLOCK0 = $008;
  QUELT_CARD_BOTH_KEYS = $001;
  QUELT_CARD_PLAN_WRITE = $000;
  QUELT_CARD_PLAN_EQUAL = $001;
  QUELT_CARD_PLAN_UNKNOWN = $002;
  QUELT_CARD_PLAN_TRAILER = $003;
  QUELT_CARD_PLAN_NO_KEY = $004;
  QUELT_CARD_PLAN_BLOCK_ZERO = $005;
  QUELT_CARD_VALUE_DECREMENT_OP = $000;
  QUELT_CARD_VALUE_INCREMENT_OP = $001;
  QUELT_CARD_VALUE_RESTORE_OP = $002;

type
  TQueltCardInfo = record
    uid: array[0..9] of Byte;
    uid_length: Cardinal;
    atqa: array[0..1] of Byte;
    sak: Byte;
    type_: PAnsiChar;
  end;
  PQueltCardInfo = ^TQueltCardInfo;
  TQueltCardProgress = record
    keys: Cardinal;
    keys_tried: Cardinal;
    sectors: Cardinal;
    sectors_open: Cardinal;
    seconds_left: Double;
    exchanges: Cardinal;
  end;
  PQueltCardProgress = ^TQueltCardProgress;
  TQueltCardSearchReport = record
    keys: Cardinal;
    keys_tried: Cardinal;
    authentications: Cardinal;
    exchanges: Cardinal;
    seconds: Double;
    cancelled: Integer;
  end;
  PQueltCardSearchReport = ^TQueltCardSearchReport;
  TQueltCardPlanEntry = record
    block: Cardinal;
    action: Integer;
    reason: array[0..159] of AnsiChar;
  end;
  PQueltCardPlanEntry = ^TQueltCardPlanEntry;
  // Called before each authentication of a key search, on the calling thread, with the session held: it must not
  // call the session. A non-zero return ends the search before its next exchange.
  TQueltCardProgressCallback = function(context: Pointer; progress: PQueltCardProgress): Integer;
    {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};

// The status's name, e.g. "NO_CARD" or "QUELT_CARD_ERR_NO_KEY"; "UNKNOWN" for a number that is none.
function quelt_card_status_name(status: Integer): PAnsiChar;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_status_name';

// What the status means, one sentence; never null.
function quelt_card_status_text(status: Integer): PAnsiChar;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_status_text';

// Copies the calling thread's last failure message, cut to `size` - 1 bytes and NUL-terminated, into text. Returns
// 0, or QUELT_CARD_ERR_NULL when text is null or size is 0.
function quelt_card_message(text: PAnsiChar; size: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_message';

// Begins a session on the card in the field of the reader at `address` on `link`; sends nothing yet.
function quelt_card_begin(link: PQueltLink; address: Cardinal; out session: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_begin';

// Ends the session and frees it; the link stays open.
function quelt_card_end(session: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_end';

// Wakes, identifies and selects the card in the field (quelt_scan); NO_CARD when none answers. The other calls
// select the card themselves when none is selected.
function quelt_card_scan(session: Pointer; out info: TQueltCardInfo): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_scan';

// The number of exchanges with the reader since the session began.
function quelt_card_exchanges(session: Pointer; out count: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_exchanges';

// Sets the progress callback of the session's key searches (null: none).
function quelt_card_set_progress(session: Pointer; callback: TQueltCardProgressCallback;
  context: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_set_progress';

// Adds a 6-byte key as QUELT_CARD_KEY_A, _B or _BOTH.
function quelt_card_add_key(session: Pointer; type_: Integer; const key): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_add_key';

// Adds every key of a dictionary file (one key of 12 hex digits a line, # comments), as A and B.
function quelt_card_add_dictionary(session: Pointer; path: PAnsiChar): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_add_dictionary';

// Adds the built-in list of keys often found in the field, as A and B.
function quelt_card_add_well_known_keys(session: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_add_well_known_keys';

// Uses a copy of the key map: its keys are tried first on their sectors.
function quelt_card_use_keymap(session: Pointer; keymap: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_use_keymap';

// Reads `count` blocks (1 to 256) from `block` into data (16 bytes a block), one exchange a sector.
function quelt_card_read(session: Pointer; block: Cardinal; count: Cardinal; var data): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_read';

// Writes `count` blocks (1 to 15, one sector). A trailer whose access bits contradict themselves or lock the
// sector for good is refused (QUELT_CARD_ERR_REFUSED, nothing sent) unless `flags` holds QUELT_CARD_FORCE. Block 0
// is refused (QUELT_CARD_ERR_REFUSED, nothing sent) unless `flags` holds QUELT_CARD_BLOCK0; then it is written
// alone (count 1) onto a card whose block 0 takes an ordinary write (a "magic" card of the second generation),
// after checks that each refuse it with QUELT_CARD_ERR_ARGUMENT and a message naming the check: the BCC of a
// 4-byte UID, a SAK and an ATQA that name a card of the family of this card's size, a UID as long as the card's. A
// genuine card refuses the write (QUELT_CARD_ERR_REFUSED). The card is scanned again after it. Cards that need the
// first generation's backdoor commands cannot be written: the reader sends no raw frames.
function quelt_card_write(session: Pointer; block: Cardinal; count: Cardinal; const data;
  flags: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_write';

// ---- Value blocks ----
function quelt_card_value_get(session: Pointer; block: Cardinal; out value: LongInt; out address: Byte): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_value_get';

// Writes a value block holding `value`, its address byte the block number.
function quelt_card_value_set(session: Pointer; block: Cardinal; value: LongInt): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_value_set';

// Adds (subtracts) `amount` and transfers the result back to the block.
function quelt_card_value_increment(session: Pointer; block: Cardinal; amount: LongWord): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_value_increment';

// Value decrement.
function quelt_card_value_decrement(session: Pointer; block: Cardinal; amount: LongWord): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_value_decrement';

// Copies the value of `from` to `to`, a block of the same sector (restore, then transfer).
function quelt_card_value_restore(session: Pointer; from_: Cardinal; to_: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_value_restore';

// Value transfer.
function quelt_card_value_transfer(session: Pointer; operation: Integer; block: Cardinal; amount: LongWord;
  to_: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_value_transfer';

// Searches the session's keys over every sector of the card, each key loaded once and tried on every sector still
// closed. *found receives the keys found (on success and on QUELT_CARD_ERR_CANCELLED); report, when not null, the
// search's figures.
function quelt_card_find_keys(session: Pointer; flags: Cardinal; out found: Pointer;
  out report: TQueltCardSearchReport): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_find_keys';

// Reads the whole card into a new image, keys in its trailers; what no key reads stays unknown. Returns 0 or
// QUELT_CARD_PARTIAL, both with *image set; the key map found is quelt_card_image_keymap's.
function quelt_card_dump(session: Pointer; out image: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_dump';

// What a restore of `image` with `flags` would do to each block of the card (block 0 to the last), opening every
// sector it writes and, with QUELT_CARD_SKIP_EQUAL, reading it; nothing is written. *count receives the number of
// entries (the card's blocks); QUELT_CARD_ERR_BUFFER when capacity is smaller.
function quelt_card_restore_plan(session: Pointer; image: Pointer; flags: Cardinal; var entries;
  capacity: Cardinal; out count: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_restore_plan';

// Writes the image onto the card: every block but block 0 that it knows whole, the trailers only with
// QUELT_CARD_TRAILERS, those the card holds already left out with QUELT_CARD_SKIP_EQUAL; with QUELT_CARD_BLOCK0
// block 0 too, checked as quelt_card_write checks it before anything is written, and written after every other
// block. Every trailer is checked and every sector opened with a key that may write it before the first write;
// *written receives the number of blocks written.
function quelt_card_restore(session: Pointer; image: Pointer; flags: Cardinal; out written: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_restore';

// Loads a dump (.bin, .mfd, .eml, .json, .mct, .nfc, by its name) whole or not at all.
function quelt_card_image_load(path: PAnsiChar; out image: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_image_load';

// Saves the image in the format its name says, safely (a new file renamed over the old, mode 0600); an image with
// unknown bytes the format cannot mark is refused.
function quelt_card_image_save(image: Pointer; path: PAnsiChar): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_image_save';

// Image free.
function quelt_card_image_free(image: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_image_free';

// The card kind (QUELT_CARD_MINI ...) and number of blocks.
function quelt_card_image_kind(image: Pointer; out kind: Integer; out blocks: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_image_kind';

// The card the image was made of: UID, ATQA, SAK and type.
function quelt_card_image_card(image: Pointer; out info: TQueltCardInfo): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_image_card';

// A block's 16 bytes, and, when unknown is not null, the mask of the bytes not known (bit i for byte i).
function quelt_card_image_block(image: Pointer; block: Cardinal; var data; out unknown: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_image_block';

// The keys the image's trailers hold, as a new key map.
function quelt_card_image_keymap(image: Pointer; out keymap: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_image_keymap';

// Loads a key map (.bin, .key, .keys or .json).
function quelt_card_keymap_load(path: PAnsiChar; out keymap: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_keymap_load';

// Keymap save.
function quelt_card_keymap_save(keymap: Pointer; path: PAnsiChar): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_keymap_save';

// Keymap free.
function quelt_card_keymap_free(keymap: Pointer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_keymap_free';

// Keymap sectors.
function quelt_card_keymap_sectors(keymap: Pointer; out sectors: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_keymap_sectors';

// A sector's key of `type` into key (6 bytes) with *known 1, or *known 0 and key untouched.
function quelt_card_keymap_key(keymap: Pointer; sector: Cardinal; type_: Integer; var key;
  out known: Integer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QueltCardLibrary name 'quelt_card_keymap_key';

implementation

end.
