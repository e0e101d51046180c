// quelt for .NET: QueltReader's scan, wire trace and card methods, over the card engine (QueltCard.cs, generated)
// and the link (Quelt.cs, generated). Compile the three together. Each card method runs one engine session on
// the reader's link: the card selected once, each sector opened once with the key that opens it, the card
// selected again by its UID after a failed attempt. A failure throws QueltCardException with the engine's status
// and message.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace QueltInterop
{
    /// <summary>A card engine call that failed: its status (the reader's 1 to 255 passed through, or the engine's
    /// own from 0x101), the status's name and the engine's message, which is the exception's.</summary>
    public sealed class QueltCardException : Exception
    {
        public QueltCardException(int status, string message) : base(message)
        {
            Status = status;
            Name = Marshal.PtrToStringAnsi(QueltCard.quelt_card_status_name(status));
        }

        public int Status { get; private set; }
        public string Name { get; private set; }

        internal static void Check(int status)
        {
            if (status == QueltCard.QUELT_CARD_OK)
                return;
            byte[] text = new byte[1024];
            QueltCard.quelt_card_message(text, (uint)text.Length);
            int length = Array.IndexOf(text, (byte)0);
            throw new QueltCardException(status, Encoding.UTF8.GetString(text, 0, length < 0 ? text.Length : length));
        }
    }

    /// <summary>The wire trace: each frame of a link, sent ('>') or received ('<', with its status); the bytes from
    /// `hidden` on are a key's and should not be shown.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void QueltTraceCallback(IntPtr context, uint milliseconds, uint direction, IntPtr frame,
                                            uint length, uint hidden, int status);

    /// <summary>The card a scan found.</summary>
    public sealed class QueltScannedCard
    {
        public byte[] Uid { get; internal set; }
        public byte[] Atqa { get; internal set; }
        public byte Sak { get; internal set; }
    }

    /// <summary>Each sector's key A and key B, or null where not known. Made by a key search, taken from a card
    /// image, or loaded from a file (.bin, .key, .keys, .json).</summary>
    public sealed class QueltKeyMap : IDisposable
    {
        internal IntPtr Handle { get; private set; }

        internal QueltKeyMap(IntPtr handle)
        {
            Handle = handle;
            uint sectors;
            QueltCardException.Check(QueltCard.quelt_card_keymap_sectors(handle, out sectors));
            Sectors = (int)sectors;
        }

        public int Sectors { get; private set; }

        public static QueltKeyMap Load(string path)
        {
            IntPtr handle;
            QueltCardException.Check(QueltCard.quelt_card_keymap_load(path, out handle));
            return new QueltKeyMap(handle);
        }

        public void Save(string path)
        {
            QueltCardException.Check(QueltCard.quelt_card_keymap_save(Handle, path));
        }

        /// <summary>The sector's key of type QUELT_CARD_KEY_A or _B, or null when the map has none.</summary>
        public byte[] Key(int sector, int type)
        {
            byte[] key = new byte[6];
            int known;
            QueltCardException.Check(QueltCard.quelt_card_keymap_key(Handle, (uint)sector, type, key, out known));
            return known != 0 ? key : null;
        }

        public void Dispose()
        {
            if (Handle != IntPtr.Zero)
                QueltCard.quelt_card_keymap_free(Handle);
            Handle = IntPtr.Zero;
            GC.SuppressFinalize(this);
        }

        ~QueltKeyMap()
        {
            if (Handle != IntPtr.Zero)
                QueltCard.quelt_card_keymap_free(Handle);
        }
    }

    /// <summary>A card's memory and identity: every block's 16 bytes, per block the mask of the bytes not known
    /// (bit i for byte i), the keys its trailers hold, the card it was made of. Made by QueltReader.Dump and
    /// Load; Save writes it in the format its name says (.bin, .mfd, .eml, .json, .mct, .nfc).</summary>
    public sealed class QueltCardImage : IDisposable
    {
        internal IntPtr Handle { get; private set; }

        internal QueltCardImage(IntPtr handle)
        {
            Handle = handle;
            int kind;
            uint count;
            QueltCardException.Check(QueltCard.quelt_card_image_kind(handle, out kind, out count));
            Kind = kind;
            QueltCardInfo info;
            QueltCardException.Check(QueltCard.quelt_card_image_card(handle, out info));
            Uid = new byte[info.uid_length];
            Array.Copy(info.uid, Uid, Uid.Length);
            Atqa = info.atqa;
            Sak = info.sak;
            Type = Marshal.PtrToStringAnsi(info.type);
            Blocks = new byte[count][];
            Unknown = new uint[count];
            for (uint block = 0; block < count; block++)
            {
                Blocks[block] = new byte[16];
                QueltCardException.Check(
                    QueltCard.quelt_card_image_block(handle, block, Blocks[block], out Unknown[block]));
            }
        }

        public int Kind { get; private set; }
        public byte[] Uid { get; private set; }
        public byte[] Atqa { get; private set; }
        public byte Sak { get; private set; }
        public string Type { get; private set; }
        public byte[][] Blocks { get; private set; }
        public uint[] Unknown { get; private set; }

        public bool Complete
        {
            get { return Array.TrueForAll(Unknown, mask => mask == 0); }
        }

        /// <summary>The keys the image's trailers hold, as a new key map (the caller disposes it).</summary>
        public QueltKeyMap Keys()
        {
            IntPtr keymap;
            QueltCardException.Check(QueltCard.quelt_card_image_keymap(Handle, out keymap));
            return new QueltKeyMap(keymap);
        }

        public static QueltCardImage Load(string path)
        {
            IntPtr handle;
            QueltCardException.Check(QueltCard.quelt_card_image_load(path, out handle));
            return new QueltCardImage(handle);
        }

        public void Save(string path)
        {
            QueltCardException.Check(QueltCard.quelt_card_image_save(Handle, path));
        }

        public void Dispose()
        {
            if (Handle != IntPtr.Zero)
                QueltCard.quelt_card_image_free(Handle);
            Handle = IntPtr.Zero;
            GC.SuppressFinalize(this);
        }

        ~QueltCardImage()
        {
            if (Handle != IntPtr.Zero)
                QueltCard.quelt_card_image_free(Handle);
        }
    }

    /// <summary>What a key search found, and whether the progress callback cancelled it.</summary>
    public sealed class QueltKeySearch
    {
        public QueltKeyMap Keys { get; internal set; }
        public bool Cancelled { get; internal set; }
        public uint KeysTried { get; internal set; }
        public uint Exchanges { get; internal set; }
    }

    /// <summary>A restore's plan: per block (0 to the last) its QUELT_CARD_PLAN_ action and, for a block skipped,
    /// why; Written is the number of blocks written, -1 for a dry run.</summary>
    public sealed class QueltRestorePlan
    {
        public QueltCardPlanEntry[] Entries { get; internal set; }
        public int Written { get; internal set; }

        public List<uint> Writes()
        {
            List<uint> blocks = new List<uint>();
            foreach (QueltCardPlanEntry entry in Entries)
                if (entry.action == QueltCard.QUELT_CARD_PLAN_WRITE)
                    blocks.Add(entry.block);
            return blocks;
        }
    }

    /// <summary>The engine's codec between NDEF message bytes and the JSON form of records: an array of objects
    /// such as {"type":"uri","uri":"https://example.com"}, {"type":"text","text":"hello","lang":"en"} or
    /// {"type":"mime","mime":"text/vcard","data_base64":"..."} (docs/ndef.md gives every kind).</summary>
    public static class QueltNdef
    {
        /// <summary>The longest message a card holds (the TLV's long length).</summary>
        public const int MaxMessage = 0xFFFE;

        /// <summary>The message bytes of the records (a JSON array, or one record object); QueltCardException
        /// (QUELT_CARD_ERR_ARGUMENT) for JSON that is not records.</summary>
        public static byte[] Encode(string records)
        {
            if (records == null)
                throw new ArgumentNullException("records");
            byte[] message = new byte[MaxMessage];
            uint length;
            QueltCardException.Check(QueltCard.quelt_card_ndef_from_json(records, message, (uint)message.Length,
                                                                         out length));
            Array.Resize(ref message, (int)length);
            return message;
        }

        /// <summary>The records of message bytes as JSON text; QueltCardException (QUELT_CARD_ERR_NDEF_DATA) for
        /// a message whose lengths lie.</summary>
        public static string Decode(byte[] message)
        {
            if (message == null)
                throw new ArgumentNullException("message");
            uint needed;
            int status = QueltCard.quelt_card_ndef_to_json(message, (uint)message.Length, null, 0, out needed);
            if (status != QueltCard.QUELT_CARD_ERR_BUFFER)
                QueltCardException.Check(status);
            byte[] text = new byte[needed];
            QueltCardException.Check(QueltCard.quelt_card_ndef_to_json(message, (uint)message.Length, text,
                                                                       (uint)text.Length, out needed));
            int end = Array.IndexOf(text, (byte)0);
            return Encoding.UTF8.GetString(text, 0, end < 0 ? text.Length : end);
        }
    }

    public sealed partial class QueltReader
    {
        /// <summary>The trace callback in use (null: none); held here so that it lives as long as it is set.</summary>
        public QueltTraceCallback Trace { get; private set; }

        /// <summary>Wakes, identifies and selects the card in the field at every cascade level.</summary>
        public QueltScannedCard Scan(uint address)
        {
            byte[] atqa = new byte[2];
            byte[] uid = new byte[10];
            byte length = 0, sak = 0;
            Check("quelt_scan", Call(link => Quelt.quelt_scan(link, address, atqa, uid, out length, out sak)));
            byte[] trimmed = new byte[length];
            Array.Copy(uid, trimmed, length);
            return new QueltScannedCard { Uid = trimmed, Atqa = atqa, Sak = sak };
        }

        /// <summary>Calls `callback` with every frame of the link (null: none). The reader keeps the delegate alive
        /// until the next SetTrace.</summary>
        public void SetTrace(QueltTraceCallback callback)
        {
            IntPtr pointer = callback == null ? IntPtr.Zero : Marshal.GetFunctionPointerForDelegate(callback);
            Check("quelt_set_trace", Call(link => Quelt.quelt_set_trace(link, pointer, IntPtr.Zero)));
            Trace = callback;
        }

        // One engine session on the link for `work`, ended whatever happens.
        private T Session<T>(uint address, Func<IntPtr, T> work)
        {
            T result = default(T);
            Call(link =>
            {
                IntPtr session;
                QueltCardException.Check(QueltCard.quelt_card_begin(link, address, out session));
                try
                {
                    result = work(session);
                }
                finally
                {
                    QueltCard.quelt_card_end(session);
                }
                return 0;
            });
            return result;
        }

        // Keys as the tool takes them: a key map's on their sectors first, then each key as A and B.
        private static void UseKeys(IntPtr session, IEnumerable<byte[]> keys, QueltKeyMap keymap)
        {
            if (keymap != null)
                QueltCardException.Check(QueltCard.quelt_card_use_keymap(session, keymap.Handle));
            if (keys == null)
                return;
            foreach (byte[] key in keys)
            {
                if (key == null || key.Length != 6)
                    throw new ArgumentException("a key is 6 bytes", "keys");
                QueltCardException.Check(QueltCard.quelt_card_add_key(session, QueltCard.QUELT_CARD_KEY_BOTH, key));
            }
        }

        /// <summary>Reads the whole card into an image: `keymap`'s keys first on their sectors, then `keys` as A
        /// and B; with neither the transport key A. What no key reads stays unknown (Complete is false): an
        /// answer, not an error.</summary>
        public QueltCardImage Dump(uint address, IEnumerable<byte[]> keys = null, QueltKeyMap keymap = null)
        {
            return Session(address, session =>
            {
                UseKeys(session, keys, keymap);
                IntPtr image;
                int status = QueltCard.quelt_card_dump(session, out image);
                if (status != QueltCard.QUELT_CARD_PARTIAL)
                    QueltCardException.Check(status);
                return new QueltCardImage(image);
            });
        }

        /// <summary>Searches the keys of a dictionary file (null: the built-in list of keys often found in the
        /// field) over every sector. `progress` is called before each authentication; returning false cancels,
        /// and the search then gives what it found with Cancelled set. An exception thrown by it cancels too and
        /// is thrown again once the engine has stopped.</summary>
        public QueltKeySearch FindKeys(uint address, string dictionary = null,
                                       Func<QueltCardProgress, bool> progress = null, bool bothKeys = false)
        {
            return Session(address, session =>
            {
                if (dictionary == null)
                    QueltCardException.Check(QueltCard.quelt_card_add_well_known_keys(session));
                else
                    QueltCardException.Check(QueltCard.quelt_card_add_dictionary(session, dictionary));
                Exception thrown = null;
                QueltCardProgressCallback callback = (IntPtr context, ref QueltCardProgress where) =>
                {
                    if (thrown != null)
                        return 1;
                    try
                    {
                        return progress == null || progress(where) ? 0 : 1;
                    }
                    catch (Exception e) // never across the engine: thrown again once it returns
                    {
                        thrown = e;
                        return 1;
                    }
                };
                QueltCardException.Check(QueltCard.quelt_card_set_progress(session, callback, IntPtr.Zero));
                IntPtr found;
                QueltCardSearchReport report;
                int status = QueltCard.quelt_card_find_keys(
                    session, bothKeys ? (uint)QueltCard.QUELT_CARD_BOTH_KEYS : 0, out found, out report);
                QueltCard.quelt_card_set_progress(session, null, IntPtr.Zero);
                GC.KeepAlive(callback);
                if (status != QueltCard.QUELT_CARD_ERR_CANCELLED)
                    QueltCardException.Check(status);
                QueltKeyMap keys = new QueltKeyMap(found);
                if (thrown != null)
                {
                    keys.Dispose();
                    throw thrown;
                }
                uint exchanges;
                QueltCardException.Check(QueltCard.quelt_card_exchanges(session, out exchanges));
                return new QueltKeySearch
                {
                    Keys = keys, Cancelled = report.cancelled != 0, KeysTried = report.keys_tried, Exchanges = exchanges
                };
            });
        }

        // ---- NDEF: the directory read with its public key A0A1A2A3A4A5 and the NDEF sectors with D3F7D3F7D3F7,
        // each tried first, then the keys given (each as A and B). ----

        /// <summary>The card's NDEF message as bytes (empty for an empty message); QueltCardException
        /// (QUELT_CARD_ERR_NO_NDEF) for a card with no directory or no NDEF sector.</summary>
        public byte[] NdefReadMessage(uint address, IEnumerable<byte[]> keys = null)
        {
            return Session(address, session =>
            {
                UseKeys(session, keys, null);
                byte[] message = new byte[QueltNdef.MaxMessage];
                uint length;
                QueltCardNdefInfo info;
                QueltCardException.Check(QueltCard.quelt_card_ndef_read(session, message, (uint)message.Length,
                                                                        out length, out info));
                Array.Resize(ref message, (int)length);
                return message;
            });
        }

        /// <summary>The card's NDEF records as the JSON form's text (QueltNdef).</summary>
        public string NdefRead(uint address, IEnumerable<byte[]> keys = null)
        {
            return QueltNdef.Decode(NdefReadMessage(address, keys));
        }

        /// <summary>Writes message bytes in place of the card's, in the safe order (the TLV's length 0 first, the
        /// real length last); a message that does not fit is refused before anything is written
        /// (QUELT_CARD_ERR_NO_ROOM, the message saying how many bytes fit).</summary>
        public void NdefWriteMessage(uint address, byte[] message, IEnumerable<byte[]> keys = null)
        {
            if (message == null)
                throw new ArgumentNullException("message");
            Session(address, session =>
            {
                UseKeys(session, keys, null);
                uint fits;
                QueltCardException.Check(QueltCard.quelt_card_ndef_write(session, message, (uint)message.Length,
                                                                         out fits));
                return 0;
            });
        }

        /// <summary>Writes the records (the JSON form's text, QueltNdef) in place of the card's message.</summary>
        public void NdefWrite(uint address, string records, IEnumerable<byte[]> keys = null)
        {
            NdefWriteMessage(address, QueltNdef.Encode(records), keys);
        }

        /// <summary>Formats the card for NDEF: the directory and the NDEF sectors, each with the issuer's `keyB`
        /// (there is no default), and an empty message. `sectors` (null: every sector but the directory's) are
        /// the NDEF sectors wanted; a sector the directory gives another application is left alone unless
        /// `takeUsed`. The sectors are opened with `keys` (the transport key when null), then the public keys,
        /// then keyB. Returns the number of NDEF sectors formatted.</summary>
        public uint NdefFormat(uint address, byte[] keyB, uint[] sectors = null, IEnumerable<byte[]> keys = null,
                               bool takeUsed = false)
        {
            if (keyB == null || keyB.Length != 6)
                throw new ArgumentException("key B is 6 bytes, the issuer's own", "keyB");
            byte[] chosen = null;
            if (sectors != null)
            {
                chosen = new byte[sectors.Length];
                for (int i = 0; i < sectors.Length; ++i)
                {
                    if (sectors[i] > 255)
                        throw new ArgumentException("a sector is 1 to 39", "sectors");
                    chosen[i] = (byte)sectors[i];
                }
            }
            return Session(address, session =>
            {
                UseKeys(session, keys, null);
                uint formatted;
                QueltCardException.Check(QueltCard.quelt_card_ndef_format(
                    session, keyB, chosen, chosen == null ? 0u : (uint)chosen.Length,
                    takeUsed ? (uint)QueltCard.QUELT_CARD_NDEF_TAKE_USED : 0u, out formatted));
                return formatted;
            });
        }

        /// <summary>Empties the NDEF message (03 00 FE). With `transport`, the NDEF sectors go back to transport
        /// configuration and are freed in the directory, which needs the issuer's `keyB`.</summary>
        public void NdefErase(uint address, bool transport = false, byte[] keyB = null, IEnumerable<byte[]> keys = null)
        {
            if (keyB != null && keyB.Length != 6)
                throw new ArgumentException("key B is 6 bytes", "keyB");
            Session(address, session =>
            {
                UseKeys(session, keys, null);
                if (keyB != null)
                    QueltCardException.Check(QueltCard.quelt_card_add_key(session, QueltCard.QUELT_CARD_KEY_B, keyB));
                QueltCardException.Check(QueltCard.quelt_card_ndef_erase(
                    session, transport ? (uint)QueltCard.QUELT_CARD_NDEF_TRANSPORT : 0u));
                return 0;
            });
        }

        /// <summary>Makes the NDEF sectors and the directory read-only for good: this cannot be undone. `confirm`
        /// must be "read-only forever", or nothing is sent (ArgumentException).</summary>
        public void NdefLock(uint address, byte[] keyB, string confirm, IEnumerable<byte[]> keys = null)
        {
            if (confirm != "read-only forever")
                throw new ArgumentException("making the card read-only cannot be undone: confirm must be " +
                                            "\"read-only forever\"", "confirm");
            if (keyB == null || keyB.Length != 6)
                throw new ArgumentException("key B is 6 bytes", "keyB");
            Session(address, session =>
            {
                UseKeys(session, keys, null);
                QueltCardException.Check(QueltCard.quelt_card_add_key(session, QueltCard.QUELT_CARD_KEY_B, keyB));
                QueltCardException.Check(QueltCard.quelt_card_ndef_lock(session, confirm));
                return 0;
            });
        }

        /// <summary>Plans the restore of `image` (QUELT_CARD_TRAILERS, _FORCE, _SKIP_EQUAL in `flags`) and, unless
        /// dryRun, writes it: every sector opened and every trailer checked before the first write.</summary>
        public QueltRestorePlan Restore(uint address, QueltCardImage image, bool dryRun, uint flags = 0,
                                        IEnumerable<byte[]> keys = null, QueltKeyMap keymap = null)
        {
            if (image == null)
                throw new ArgumentNullException("image");
            return Session(address, session =>
            {
                UseKeys(session, keys, keymap);
                QueltCardPlanEntry[] entries = new QueltCardPlanEntry[image.Blocks.Length];
                uint count;
                QueltCardException.Check(QueltCard.quelt_card_restore_plan(session, image.Handle, flags, entries,
                                                                           (uint)entries.Length, out count));
                Array.Resize(ref entries, (int)count);
                int written = -1;
                if (!dryRun)
                {
                    uint done;
                    QueltCardException.Check(QueltCard.quelt_card_restore(session, image.Handle, flags, out done));
                    written = (int)done;
                }
                return new QueltRestorePlan { Entries = entries, Written = written };
            });
        }
    }
}
