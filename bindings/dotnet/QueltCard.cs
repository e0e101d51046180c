// Generated from the card engine's export table (bindings/generator/card_exports.py) by
// bindings/generator/generate.py: change the table or the generator, then run the generator; do not edit this
// file.
//
// The card engine for .NET: the declarations of every function of quelt-card.dll (libquelt-card.so
// elsewhere), with its statuses, constants and structures. Every function but the two that name a status
// returns one: 0 is success, 1 to 255 the reader's and the library's statuses passed through, 0x100 and
// above the engine's own. Compile it with Quelt.cs; QueltCardReader.cs puts QueltReader's card methods
// over it.
using System;
using System.Runtime.InteropServices;

namespace QueltInterop
{
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct QueltCardInfo
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 10)]
        public byte[] uid;
        public uint uid_length;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)]
        public byte[] atqa;
        public byte sak;
        public IntPtr type;
    }

    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct QueltCardProgress
    {
        public uint keys;
        public uint keys_tried;
        public uint sectors;
        public uint sectors_open;
        public double seconds_left;
        public uint exchanges;
    }

    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct QueltCardSearchReport
    {
        public uint keys;
        public uint keys_tried;
        public uint authentications;
        public uint exchanges;
        public double seconds;
        public int cancelled;
    }

    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct QueltCardPlanEntry
    {
        public uint block;
        public int action;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 160)]
        public string reason;
    }

    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct QueltCardNdefInfo
    {
        public uint length;
        public uint capacity;
        public uint mad_version;
        public int read_only;
        public uint sector_count;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 40)]
        public byte[] sectors;
    }

    /// <summary>Called before each authentication of a key search, on the calling thread, with the session held:
    /// it must not call the session. A non-zero return ends the search before its next exchange.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int QueltCardProgressCallback(IntPtr context, ref QueltCardProgress progress);

    /// <summary>The functions of quelt-card.dll, one declaration each, with the engine's constants.</summary>
    public static class QueltCard
    {
        public const string Library = "quelt-card";

        public const int QUELT_CARD_OK = 0x000;
        public const int QUELT_CARD_ERR_NULL = 0x101;
        public const int QUELT_CARD_ERR_HANDLE = 0x102;
        public const int QUELT_CARD_ERR_LINK_CLOSED = 0x103;
        public const int QUELT_CARD_ERR_BUSY = 0x104;
        public const int QUELT_CARD_ERR_ARGUMENT = 0x105;
        public const int QUELT_CARD_ERR_NO_KEY = 0x106;
        public const int QUELT_CARD_ERR_REFUSED = 0x107;
        public const int QUELT_CARD_ERR_FILE = 0x108;
        public const int QUELT_CARD_ERR_CANCELLED = 0x109;
        public const int QUELT_CARD_PARTIAL = 0x10A;
        public const int QUELT_CARD_ERR_BUFFER = 0x10B;
        public const int QUELT_CARD_ERR_NOT_VALUE = 0x10C;
        public const int QUELT_CARD_ERR_INTERNAL = 0x10D;
        public const int QUELT_CARD_ERR_NO_NDEF = 0x10E;
        public const int QUELT_CARD_ERR_NDEF_DATA = 0x10F;
        public const int QUELT_CARD_ERR_NO_ROOM = 0x110;
        public const int QUELT_CARD_ERR_READ_ONLY = 0x111;
        public const int QUELT_CARD_KEY_A = 0x000;
        public const int QUELT_CARD_KEY_B = 0x001;
        public const int QUELT_CARD_KEY_BOTH = 0x002;
        public const int QUELT_CARD_MINI = 0x000;
        public const int QUELT_CARD_1K = 0x001;
        public const int QUELT_CARD_2K = 0x002;
        public const int QUELT_CARD_4K = 0x003;
        public const int QUELT_CARD_TRAILERS = 0x001;
        public const int QUELT_CARD_FORCE = 0x002;
        public const int QUELT_CARD_SKIP_EQUAL = 0x004;
        public const int QUELT_CARD_BLOCK0 = 0x008;
        public const int QUELT_CARD_NDEF_TAKE_USED = 0x010;
        public const int QUELT_CARD_NDEF_TRANSPORT = 0x020;
        public const int QUELT_CARD_BOTH_KEYS = 0x001;
        public const int QUELT_CARD_PLAN_WRITE = 0x000;
        public const int QUELT_CARD_PLAN_EQUAL = 0x001;
        public const int QUELT_CARD_PLAN_UNKNOWN = 0x002;
        public const int QUELT_CARD_PLAN_TRAILER = 0x003;
        public const int QUELT_CARD_PLAN_NO_KEY = 0x004;
        public const int QUELT_CARD_PLAN_BLOCK_ZERO = 0x005;
        public const int QUELT_CARD_VALUE_DECREMENT = 0x000;
        public const int QUELT_CARD_VALUE_INCREMENT = 0x001;
        public const int QUELT_CARD_VALUE_RESTORE = 0x002;

        /// <summary>The status's name, e.g. "NO_CARD" or "QUELT_CARD_ERR_NO_KEY"; "UNKNOWN" for a number that is
        /// none.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern IntPtr quelt_card_status_name(int status);

        /// <summary>What the status means, one sentence; never null.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern IntPtr quelt_card_status_text(int status);

        /// <summary>Copies the calling thread's last failure message, cut to `size` - 1 bytes and NUL-terminated,
        /// into text. Returns 0, or QUELT_CARD_ERR_NULL when text is null or size is 0.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_message([Out] byte[] text, uint size);

        /// <summary>Begins a session on the card in the field of the reader at `address` on `link`; sends nothing
        /// yet.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_begin(IntPtr link, uint address, out IntPtr session);

        /// <summary>Ends the session and frees it; the link stays open.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_end(IntPtr session);

        /// <summary>Wakes, identifies and selects the card in the field (quelt_scan); NO_CARD when none answers.
        /// The other calls select the card themselves when none is selected.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_scan(IntPtr session, out QueltCardInfo info);

        /// <summary>The number of exchanges with the reader since the session began.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_exchanges(IntPtr session, out uint count);

        /// <summary>Sets the progress callback of the session's key searches (null: none).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_set_progress(IntPtr session, QueltCardProgressCallback callback,
            IntPtr context);

        /// <summary>Adds a 6-byte key as QUELT_CARD_KEY_A, _B or _BOTH.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_add_key(IntPtr session, int type, [In] byte[] key);

        /// <summary>Adds every key of a dictionary file (one key of 12 hex digits a line, # comments), as A and
        /// B.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_add_dictionary(IntPtr session,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string path);

        /// <summary>Adds the built-in list of keys often found in the field, as A and B.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_add_well_known_keys(IntPtr session);

        /// <summary>Uses a copy of the key map: its keys are tried first on their sectors.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_use_keymap(IntPtr session, IntPtr keymap);

        /// <summary>Reads `count` blocks (1 to 256) from `block` into data (16 bytes a block), one exchange a
        /// sector.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_read(IntPtr session, uint block, uint count, [Out] byte[] data);

        /// <summary>Writes `count` blocks (1 to 15, one sector). A trailer whose access bits contradict themselves
        /// or lock the sector for good is refused (QUELT_CARD_ERR_REFUSED, nothing sent) unless `flags` holds
        /// QUELT_CARD_FORCE. Block 0 is refused (QUELT_CARD_ERR_REFUSED, nothing sent) unless `flags` holds
        /// QUELT_CARD_BLOCK0; then it is written alone (count 1) onto a card whose block 0 takes an ordinary write
        /// (a "magic" card of the second generation), after checks that each refuse it with
        /// QUELT_CARD_ERR_ARGUMENT and a message naming the check: the BCC of a 4-byte UID, a SAK and an ATQA that
        /// name a card of the family of this card's size, a UID as long as the card's. A genuine card refuses the
        /// write (QUELT_CARD_ERR_REFUSED). The card is scanned again after it. Cards that need the first
        /// generation's backdoor commands cannot be written: the reader sends no raw frames.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_write(IntPtr session, uint block, uint count, [In] byte[] data,
            uint flags);

        /// <summary>---- Value blocks ----</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_value_get(IntPtr session, uint block, out int value, out byte address);

        /// <summary>Writes a value block holding `value`, its address byte the block number.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_value_set(IntPtr session, uint block, int value);

        /// <summary>Adds (subtracts) `amount` and transfers the result back to the block.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_value_increment(IntPtr session, uint block, uint amount);

        /// <summary>Value decrement.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_value_decrement(IntPtr session, uint block, uint amount);

        /// <summary>Copies the value of `from` to `to`, a block of the same sector (restore, then
        /// transfer).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_value_restore(IntPtr session, uint @from, uint @to);

        /// <summary>Value transfer.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_value_transfer(IntPtr session, int operation, uint block, uint amount,
            uint @to);

        /// <summary>Searches the session's keys over every sector of the card, each key loaded once and tried on
        /// every sector still closed. *found receives the keys found (on success and on QUELT_CARD_ERR_CANCELLED);
        /// report, when not null, the search's figures.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_find_keys(IntPtr session, uint flags, out IntPtr found,
            out QueltCardSearchReport report);

        /// <summary>Reads the whole card into a new image, keys in its trailers; what no key reads stays unknown.
        /// Returns 0 or QUELT_CARD_PARTIAL, both with *image set; the key map found is
        /// quelt_card_image_keymap's.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_dump(IntPtr session, out IntPtr image);

        /// <summary>What a restore of `image` with `flags` would do to each block of the card (block 0 to the
        /// last), opening every sector it writes and, with QUELT_CARD_SKIP_EQUAL, reading it; nothing is written.
        /// *count receives the number of entries (the card's blocks); QUELT_CARD_ERR_BUFFER when capacity is
        /// smaller.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_restore_plan(IntPtr session, IntPtr image, uint flags, [In,
            Out] QueltCardPlanEntry[] entries, uint capacity, out uint count);

        /// <summary>Writes the image onto the card: every block but block 0 that it knows whole, the trailers only
        /// with QUELT_CARD_TRAILERS, those the card holds already left out with QUELT_CARD_SKIP_EQUAL; with
        /// QUELT_CARD_BLOCK0 block 0 too, checked as quelt_card_write checks it before anything is written, and
        /// written after every other block. Every trailer is checked and every sector opened with a key that may
        /// write it before the first write; *written receives the number of blocks written.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_restore(IntPtr session, IntPtr image, uint flags, out uint written);

        /// <summary>Reads the NDEF message: the directory, then the NDEF sectors in its order as one TLV stream,
        /// the first NDEF TLV's value into message (at most `capacity` bytes). *length receives the message's
        /// length; with QUELT_CARD_ERR_BUFFER, the length needed (message untouched). info, when not null,
        /// receives what else was found. QUELT_CARD_ERR_NO_NDEF for a card with no NDEF sector,
        /// QUELT_CARD_ERR_NDEF_DATA for a directory whose CRC fails or a stream whose lengths run past its
        /// sectors. An empty message is length 0.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_ndef_read(IntPtr session, [Out] byte[] message, uint capacity,
            out uint length, out QueltCardNdefInfo info);

        /// <summary>Writes `length` message bytes (an NDEF message, e.g. from quelt_card_ndef_from_json) into the
        /// NDEF sectors the directory names, and no other sector: the TLV with length 0 first, then the rest, then
        /// the first block with the real length. QUELT_CARD_ERR_NO_ROOM when it does not fit, *fits (when not
        /// null) receiving the longest message that does; QUELT_CARD_ERR_READ_ONLY for read-only
        /// sectors.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_ndef_write(IntPtr session, [In] byte[] message, uint length,
            out uint fits);

        /// <summary>Formats the card for NDEF: the directory (MAD1, and MAD2 on a card of more than 16 sectors)
        /// with key A A0A1A2A3A4A5, access bits 78 77 88 and its general-purpose byte (C1 or C2), the NDEF sectors
        /// with key A D3F7D3F7D3F7, access bits 7F 07 88, general-purpose byte 40, and the empty message 03 00 FE.
        /// key_b (6 bytes, required) becomes key B of every sector formatted. sectors (sector_count numbers; null
        /// or 0 for every sector but the directory's) names the NDEF sectors wanted; of them, those the session's
        /// keys do not open are left out, and those the directory gives another application unless flags holds
        /// QUELT_CARD_NDEF_TAKE_USED. The sectors are opened with the keys added to the session (the transport key
        /// when none is), then the public keys, then key_b as key B. Every trailer is checked before it is
        /// written. *formatted (when not null) receives the number of NDEF sectors formatted, and
        /// quelt_card_message names each sector left out and why; QUELT_CARD_ERR_NO_KEY when the directory's
        /// sector cannot be written (nothing written then), or no sector can.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_ndef_format(IntPtr session, [In] byte[] key_b, [In] byte[] sectors,
            uint sector_count, uint flags, out uint formatted);

        /// <summary>Empties the NDEF message (03 00 FE, the rest of the NDEF sectors zeroed). With
        /// QUELT_CARD_NDEF_TRANSPORT, the NDEF sectors are returned to the transport configuration instead (data
        /// zeroed, keys FFFFFFFFFFFF, access bits FF 07 80, general-purpose byte 69) and freed in the directory,
        /// and the directory's sectors too where no other application is left; writing those trailers needs their
        /// key B among the session's keys.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_ndef_erase(IntPtr session, uint flags);

        /// <summary>Makes the NDEF sectors and the directory read-only for good (access bits 07 8F 0F,
        /// general-purpose byte 43 on the NDEF sectors): no key can write them again. Refused
        /// (QUELT_CARD_ERR_REFUSED, nothing sent) unless confirm is QUELT_CARD_NDEF_LOCK_CONFIRM. Writing the
        /// trailers needs their key B among the session's keys.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_ndef_lock(IntPtr session,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string confirm);

        /// <summary>The NDEF message of a card image, as quelt_card_ndef_read finds it on a card (bytes the image
        /// does not know count as malformed data).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_image_ndef(IntPtr image, [Out] byte[] message, uint capacity,
            out uint length, out QueltCardNdefInfo info);

        /// <summary>The records of an NDEF message as JSON text, NUL-terminated, into json (size bytes; json may
        /// be null when size is 0, to learn the size). *needed (when not null) receives the bytes the text needs
        /// with its NUL, also with QUELT_CARD_ERR_BUFFER. QUELT_CARD_ERR_NDEF_DATA for a message whose record
        /// lengths lie.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_ndef_to_json([In] byte[] message, uint length, [Out] byte[] json,
            uint size, out uint needed);

        /// <summary>The NDEF message of JSON records (an array, or one record object) into message (capacity
        /// bytes); *length receives its length, also with QUELT_CARD_ERR_BUFFER. QUELT_CARD_ERR_ARGUMENT for JSON
        /// that is not records.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_ndef_from_json([MarshalAs(UnmanagedType.LPUTF8Str)] string json,
            [Out] byte[] message, uint capacity, out uint length);

        /// <summary>Loads a dump (.bin, .mfd, .eml, .json, .mct, .nfc, by its name) whole or not at all.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_image_load([MarshalAs(UnmanagedType.LPUTF8Str)] string path,
            out IntPtr image);

        /// <summary>Saves the image in the format its name says, safely (a new file renamed over the old, mode
        /// 0600); an image with unknown bytes the format cannot mark is refused.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_image_save(IntPtr image,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string path);

        /// <summary>Image free.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_image_free(IntPtr image);

        /// <summary>The card kind (QUELT_CARD_MINI ...) and number of blocks.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_image_kind(IntPtr image, out int kind, out uint blocks);

        /// <summary>The card the image was made of: UID, ATQA, SAK and type.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_image_card(IntPtr image, out QueltCardInfo info);

        /// <summary>A block's 16 bytes, and, when unknown is not null, the mask of the bytes not known (bit i for
        /// byte i).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_image_block(IntPtr image, uint block, [Out] byte[] data,
            out uint unknown);

        /// <summary>The keys the image's trailers hold, as a new key map.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_image_keymap(IntPtr image, out IntPtr keymap);

        /// <summary>Loads a key map (.bin, .key, .keys or .json).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_keymap_load([MarshalAs(UnmanagedType.LPUTF8Str)] string path,
            out IntPtr keymap);

        /// <summary>Keymap save.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_keymap_save(IntPtr keymap,
            [MarshalAs(UnmanagedType.LPUTF8Str)] string path);

        /// <summary>Keymap free.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_keymap_free(IntPtr keymap);

        /// <summary>Keymap sectors.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_keymap_sectors(IntPtr keymap, out uint sectors);

        /// <summary>A sector's key of `type` into key (6 bytes) with *known 1, or *known 0 and key
        /// untouched.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int quelt_card_keymap_key(IntPtr keymap, uint sector, int type, [Out] byte[] key,
            out int known);
    }
}
