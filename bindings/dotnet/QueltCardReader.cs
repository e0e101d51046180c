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
