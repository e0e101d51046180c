// QueltReader's card methods against quelt-sim: scan, trace, dump, save as .nfc and load, key search with progress
// and cancel, restore plan and restore, and a failure as QueltCardException. usage: dotnet_card_test PORT DIR
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using QueltInterop;

static class DotnetCardTest
{
    static int checks, failures;

    static void Expect(bool ok, string what)
    {
        checks++;
        if (ok)
            return;
        failures++;
        Console.WriteLine("FAIL: " + what);
    }

    static readonly byte[] Transport = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
    static readonly byte[] Secret = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB };

    static int Main(string[] args)
    {
        string dir = args[1];
        using (QueltReader reader = new QueltReader(args[0], 9600))
        {
            int frames = 0;
            reader.SetTrace((context, ms, direction, frame, length, hidden, status) => frames++);
            QueltScannedCard card = reader.Scan(0);
            Expect(card.Uid.SequenceEqual(new byte[] { 0x11, 0x22, 0x33, 0x44 }) && card.Sak == 0x08, "scan");
            Expect(frames == 6, "the trace saw the scan's 3 exchanges: " + frames);
            reader.SetTrace(null);

            reader.LoadKey(0, Transport);
            reader.Authentication(0, 0, 4, card.Uid);
            reader.Write(0, 4, System.Text.Encoding.ASCII.GetBytes("from C#, block 4"));
            reader.Write(0, 7, Secret.Concat(new byte[] { 0xFF, 0x07, 0x80, 0x69 }).Concat(Transport).ToArray());

            using (QueltCardImage partial = reader.Dump(0))
            {
                Expect(!partial.Complete && partial.Unknown[4] == 0xFFFF && partial.Unknown[8] == 0, "partial dump");
                Expect(partial.Uid.SequenceEqual(card.Uid) && partial.Blocks.Length == 64, "dump's card");
            }
            string nfc = Path.Combine(dir, "card.nfc");
            using (QueltCardImage image = reader.Dump(0, new[] { Secret, Transport }))
            {
                Expect(image.Complete && image.Type == "MIFARE Classic 1K", "whole dump");
                Expect(System.Text.Encoding.ASCII.GetString(image.Blocks[4]) == "from C#, block 4", "block 4");
                using (QueltKeyMap keys = image.Keys())
                    Expect(keys.Key(1, QueltCard.QUELT_CARD_KEY_A).SequenceEqual(Secret), "image's keys");
                image.Save(nfc);
            }
            using (QueltCardImage loaded = QueltCardImage.Load(nfc))
            {
                Expect(loaded.Complete && loaded.Uid.SequenceEqual(card.Uid), "loaded .nfc");
                using (QueltKeyMap keys = loaded.Keys())
                {
                    QueltRestorePlan plan = reader.Restore(0, loaded, true, QueltCard.QUELT_CARD_SKIP_EQUAL, null, keys);
                    Expect(plan.Written == -1 && plan.Writes().Count == 0 && plan.Entries.Length == 64, "dry run");
                    Expect(plan.Entries[0].action == QueltCard.QUELT_CARD_PLAN_BLOCK_ZERO &&
                           plan.Entries[5].action == QueltCard.QUELT_CARD_PLAN_EQUAL &&
                           plan.Entries[7].action == QueltCard.QUELT_CARD_PLAN_TRAILER &&
                           plan.Entries[7].reason.Length > 0, "plan entries");
                    reader.Scan(0);
                    reader.LoadKey(0, Secret);
                    reader.Authentication(0, 0, 4, card.Uid);
                    reader.Write(0, 5, new byte[16] { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 });
                    plan = reader.Restore(0, loaded, false, QueltCard.QUELT_CARD_SKIP_EQUAL, null, keys);
                    Expect(plan.Written == 1 && plan.Writes().SequenceEqual(new uint[] { 5 }), "restore");
                }
            }
            using (QueltCardImage again = reader.Dump(0, new[] { Secret, Transport }))
                Expect(again.Blocks[5].All(b => b == 0), "block 5 restored");

            // Key search: the built-in list finds sector 1's key B (FF..) but not its key A.
            List<QueltCardProgress> seen = new List<QueltCardProgress>();
            QueltKeySearch search = reader.FindKeys(0, null, p => { seen.Add(p); return true; });
            Expect(!search.Cancelled && seen.Count > 0 && seen.All(p => p.sectors == 16), "search progress");
            Expect(search.Keys.Key(1, QueltCard.QUELT_CARD_KEY_B).SequenceEqual(Transport), "search found key B");
            search.Keys.Dispose();

            string dictionary = Path.Combine(dir, "keys.dic");
            File.WriteAllLines(dictionary, Enumerable.Range(0x100000, 100).Select(n => n.ToString("X12")));
            seen.Clear();
            search = reader.FindKeys(0, dictionary, p => { seen.Add(p); return seen.Count < 10; });
            Expect(search.Cancelled && seen.Count == 10 && search.Exchanges == seen[9].exchanges, "cancel");
            search.Keys.Dispose();
            seen.Clear();
            try
            {
                reader.FindKeys(0, dictionary, p => { seen.Add(p); throw new InvalidOperationException("stop"); });
                Expect(false, "the callback's exception was not thrown");
            }
            catch (InvalidOperationException e)
            {
                Expect(e.Message == "stop" && seen.Count == 1, "callback's exception");
            }

            try
            {
                QueltCardImage.Load(Path.Combine(dir, "missing.mct"));
                Expect(false, "a missing file loaded");
            }
            catch (QueltCardException e)
            {
                Expect(e.Status == QueltCard.QUELT_CARD_ERR_FILE && e.Name == "QUELT_CARD_ERR_FILE" &&
                       e.Message.Contains("missing.mct"), "file error: " + e.Message);
            }
        }
        Console.WriteLine("{0} checks, {1} failed", checks, failures);
        return failures == 0 ? 0 : 1;
    }
}
