// QueltReader's NDEF methods against quelt-sim: a phone-written card's records read (as JSON and as message
// bytes), a text written and read back, a message too long refused, a blank card formatted with the caller's key
// B, erased, and made read-only only with its confirmation. usage: dotnet_ndef_test PHONE_PORT BLANK_PORT
// PHONE_MESSAGE_HEX
using System;
using System.Linq;
using QueltInterop;

static class DotnetNdefTest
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

    static byte[] FromHex(string hex)
    {
        return Enumerable.Range(0, hex.Length / 2).Select(i => Convert.ToByte(hex.Substring(2 * i, 2), 16)).ToArray();
    }

    static void ExpectFailure(Action call, string what)
    {
        try
        {
            call();
            Expect(false, what + ": no failure");
        }
        catch (QueltCardException)
        {
            checks++;
        }
        catch (ArgumentException)
        {
            checks++;
        }
    }

    static readonly byte[] KeyB = { 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5 };

    static int Main(string[] args)
    {
        byte[] phone = FromHex(args[2]);
        using (QueltReader reader = new QueltReader(args[0], 9600))
        {
            string records = reader.NdefRead(0);
            Expect(records.StartsWith("[{") && records.IndexOf("\"uri\":\"https://example.com\"") > 0 &&
                   records.IndexOf("\"text\":\"Hallo\"") > records.IndexOf("https://example.com") &&
                   records.Contains("\"lang\":\"de\""), "phone records: " + records);
            Expect(reader.NdefReadMessage(0).SequenceEqual(phone), "phone message bytes");
            Expect(QueltNdef.Encode(records).SequenceEqual(phone), "the codec gives the card's bytes");
            Expect(QueltNdef.Decode(phone) == records, "and back");

            string text = "[{\"type\":\"text\",\"text\":\"aus C# \u00fcber den Leser\",\"lang\":\"de\"}]";
            reader.NdefWrite(0, text);
            string back = reader.NdefRead(0);
            Expect(back.Contains("\"text\":\"aus C# \u00fcber den Leser\"") && back.Contains("\"lang\":\"de\""),
                   "text read back: " + back);
            Expect(reader.NdefReadMessage(0).SequenceEqual(QueltNdef.Encode(text)), "the bytes written");
            reader.NdefWriteMessage(0, phone);
            Expect(reader.NdefRead(0) == records, "bytes written read back");
            string tooLong = "[{\"type\":\"text\",\"text\":\"" + new string('x', 200) + "\",\"lang\":\"en\"}]";
            try
            {
                reader.NdefWrite(0, tooLong);
                Expect(false, "a message too long was written");
            }
            catch (QueltCardException e)
            {
                Expect(e.Message.Contains("fit"), "too long says what fits: " + e.Message);
            }
            Expect(reader.NdefRead(0) == records, "a refused write leaves the message");
            ExpectFailure(() => QueltNdef.Encode("[{\"type\":\"uri\"}]"), "a record without its URI");
        }
        using (QueltReader reader = new QueltReader(args[1], 9600))
        {
            ExpectFailure(() => reader.NdefRead(0), "a blank card has no NDEF");
            reader.NdefFormat(0, KeyB, new uint[] { 1, 2 });
            Expect(reader.NdefRead(0) == "[]", "formatted: an empty message");
            reader.NdefWrite(0, "[{\"type\":\"uri\",\"uri\":\"tel:+4930123\"}]");
            reader.NdefErase(0);
            Expect(reader.NdefRead(0) == "[]", "erased");
            foreach (string confirm in new[] { null, "", "read-only", "READ-ONLY FOREVER" })
            {
                try
                {
                    reader.NdefLock(0, KeyB, confirm);
                    Expect(false, "locked without its confirmation: " + confirm);
                }
                catch (ArgumentException)
                {
                    checks++;
                }
            }
            reader.NdefWrite(0, "[{\"type\":\"text\",\"text\":\"final\",\"lang\":\"en\"}]");
            reader.NdefLock(0, KeyB, "read-only forever");
            Expect(reader.NdefRead(0).Contains("\"text\":\"final\""), "read-only reads");
            ExpectFailure(() => reader.NdefWrite(0, "[]"), "a read-only card refuses a write");
        }
        Console.WriteLine("{0} checks, {1} failed", checks, failures);
        return failures == 0 ? 0 : 1;
    }
}
