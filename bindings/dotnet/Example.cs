// Reads block 4 of the card on a reader through QueltReader.
// Build: mcs Example.cs Quelt.cs (or add both files to a project); run with quelt.dll beside it: Example COM3
using System;
using QueltInterop;

static class Example
{
    static string Hex(byte[] bytes)
    {
        return BitConverter.ToString(bytes).Replace("-", " ");
    }

    static int Main(string[] args)
    {
        string port = args.Length > 0 ? args[0] : "COM3";
        byte[] key = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
        try
        {
            using (QueltReader reader = new QueltReader(port, 9600))
            {
                byte[] atqa = reader.Request(0, 0); // mode 0 wakes every card, halted ones too
                byte[] uid = reader.Anticoll(0);
                reader.Select(0, uid);
                reader.LoadKey(0, key);
                reader.Authentication(0, 0, 4, uid); // key A, the sector of block 4
                Console.WriteLine("ATQA {0}, UID {1}", Hex(atqa), Hex(uid));
                Console.WriteLine("block 4: {0}", Hex(reader.Read(0, 4, 1)));
            }
            return 0;
        }
        catch (QueltException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }
}
