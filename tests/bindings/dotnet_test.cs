// Every declaration of Quelt.cs called once or more against quelt-sim: the 29 MF_ functions through the static
// class, the link functions through QueltReader. A wrong name, convention or marshalling shows as a failed
// check or a crash. usage: dotnet_test PORT PORT_OF_A_7_BYTE_UID_CARD
using System;
using System.Linq;
using QueltInterop;

static class DotnetTest
{
    static int checks, failures;

    static void Expect(bool ok, string what, string detail = "")
    {
        checks++;
        if (ok)
            return;
        failures++;
        Console.WriteLine("FAIL: {0} {1}", what, detail);
    }

    static void Status(string what, int status, int expected = Quelt.STATUS_OK)
    {
        Expect(status == expected, what, string.Format("returned 0x{0:X2}, expected 0x{1:X2}", status, expected));
    }

    static string Hex(byte[] bytes)
    {
        return BitConverter.ToString(bytes).Replace("-", "");
    }

    static void Bytes(string what, byte[] actual, byte[] expected)
    {
        Expect(actual.SequenceEqual(expected), what, "got " + Hex(actual) + ", expected " + Hex(expected));
    }

    static string Text(byte[] bytes)
    {
        return new string(bytes.TakeWhile(b => b != 0).Select(b => (char)b).ToArray());
    }

    static void Throws<T>(string what, Action action, Func<T, bool> check = null) where T : Exception
    {
        try
        {
            action();
            Expect(false, what, "threw nothing");
        }
        catch (T e)
        {
            Expect(check == null || check(e), what, e.Message);
        }
    }

    static readonly byte[] Uid = { 0x11, 0x22, 0x33, 0x44 };
    static readonly byte[] TransportKey = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

    static byte[] Pattern(int length, int seed)
    {
        return Enumerable.Range(0, length).Select(i => (byte)(i * 7 + seed)).ToArray();
    }

    // A value block: the value, its complement, the value, then the address byte twice plain, twice inverted.
    static byte[] ValueBlock(int value, byte block)
    {
        byte[] v = BitConverter.GetBytes(value), b = new byte[16];
        for (int i = 0; i < 4; i++)
        {
            b[i] = b[8 + i] = v[i];
            b[4 + i] = (byte)~v[i];
        }
        b[12] = b[14] = block;
        b[13] = b[15] = (byte)~block;
        return b;
    }

    static void Declarations(string port)
    {
        byte[] version = new byte[32];
        Status("MF_GetDLL_Ver", Quelt.MF_GetDLL_Ver(version));
        Expect(Text(version) == "QUELT API v1.0", "library version", Text(version));
        Status("MF_InitComm", Quelt.MF_InitComm(port, 9600));
        Status("MF_SetRecvTimeout", Quelt.MF_SetRecvTimeout(1000));

        byte[] text = new byte[255];
        Status("MF_GetDevice_Ver", Quelt.MF_GetDevice_Ver(0, text));
        Expect(Text(text) == "quelt dotnet", "reader version", Text(text));
        Status("MF_SetDeviceAddr 7", Quelt.MF_SetDeviceAddr(0, 7));
        byte address;
        Status("MF_GetDeviceAddr at 7", Quelt.MF_GetDeviceAddr(7, out address));
        Expect(address == 7, "address read back", address.ToString());
        Status("MF_SetDeviceAddr back to 0 (0x100 passes 0)", Quelt.MF_SetDeviceAddr(0x107, 0x100));
        byte[] serial = { 1, 2, 3, 4, 0xA5, 0xB6, 0xC7, 0xD8 }, serialBack = new byte[254];
        Status("MF_SetDeviceSNR", Quelt.MF_SetDeviceSNR(0, serial));
        Status("MF_GetDeviceSNR", Quelt.MF_GetDeviceSNR(0, serialBack));
        Bytes("serial number", serialBack.Take(8).ToArray(), serial);
        Status("MF_ControlLED", Quelt.MF_ControlLED(0, 1, 2));
        Status("MF_ControlBuzzer", Quelt.MF_ControlBuzzer(0, 3));
        Status("MF_SetWiegandMode", Quelt.MF_SetWiegandMode(0, 1, 0));
        Status("MF_SetDeviceBaud", Quelt.MF_SetDeviceBaud(0, 0));
        Status("MF_DeviceReset", Quelt.MF_DeviceReset(0));
        Status("MF_SetRF_OFF", Quelt.MF_SetRF_OFF(0));
        byte[] cardType = { 0xEE, 0xEE };
        Expect(Quelt.MF_Request(0, 0, cardType) != Quelt.STATUS_OK, "no card answers with the field off");
        Bytes("ATQA untouched by a failed request", cardType, new byte[] { 0xEE, 0xEE });
        Status("MF_SetRF_ON", Quelt.MF_SetRF_ON(0));

        byte[] uid = new byte[4];
        Status("MF_Request", Quelt.MF_Request(0, 1, cardType));
        Bytes("ATQA", cardType, new byte[] { 0x04, 0x00 });
        Status("MF_Anticoll", Quelt.MF_Anticoll(0, uid));
        Bytes("UID", uid, Uid);
        Status("MF_Select", Quelt.MF_Select(0, uid));
        Status("MF_LoadKey", Quelt.MF_LoadKey(0, TransportKey));
        Status("MF_Authentication", Quelt.MF_Authentication(0, 0, 4, uid));
        byte[] blocks = Pattern(48, 3), back = new byte[48];
        Status("MF_Write of 3 blocks", Quelt.MF_Write(0, 4, 3, blocks));
        Status("MF_Read of 3 blocks", Quelt.MF_Read(0, 4, 3, back));
        Bytes("blocks read back", back, blocks);
        Status("MF_Read of 16 blocks", Quelt.MF_Read(0, 4, 16, new byte[256]), Quelt.ERR_PARAM);

        Status("MF_Write of a value block", Quelt.MF_Write(0, 5, 1, ValueBlock(100, 5)));
        Status("MF_Value increment", Quelt.MF_Value(0, 1, 5, BitConverter.GetBytes(5)));
        Status("MF_Transfer", Quelt.MF_Transfer(0, 5));
        byte[] block = new byte[16];
        Status("MF_Read of the value block", Quelt.MF_Read(0, 5, 1, block));
        Bytes("value block after +5", block, ValueBlock(105, 5));

        Status("MF_StoreKeyToEE", Quelt.MF_StoreKeyToEE(0, 0, 1, TransportKey));
        Status("MF_LoadKeyFromEE", Quelt.MF_LoadKeyFromEE(0, 0, 1));
        Status("MF_Authentication with the stored key", Quelt.MF_Authentication(0, 1, 4, uid));
        Status("MF_Halt", Quelt.MF_Halt(0));
        Expect(Quelt.MF_Request(0, 1, cardType) != Quelt.STATUS_OK, "a halted card ignores REQA");

        byte[] reply = new byte[255];
        byte replyLength;
        Status("MF_GeneralCMD", Quelt.MF_GeneralCMD(0, new byte[] { 0x25 }, 1, reply, out replyLength));
        Bytes("MF_GeneralCMD reply", reply.Take(replyLength).ToArray(), new byte[] { 0x00, 0x00 });
        Status("MF_ExitComm", Quelt.MF_ExitComm());
        Status("MF_ExitComm again", Quelt.MF_ExitComm(), Quelt.ERR_PORT);
    }

    static void Reader(string port)
    {
        Throws<QueltException>("no such port", () => new QueltReader(port + ".missing", 9600),
                               e => e.Status == Quelt.ERR_PORT && e.Function == "quelt_open");
        QueltReader reader = new QueltReader(port, 9600);
        using (reader)
        {
            reader.SetRecvTimeout(1000);
            Expect(reader.GetDeviceVer(0) == "quelt dotnet", "reader version over a link");
            reader.SetDeviceAddr(0, 9);
            Expect(reader.GetDeviceAddr(9) == 9, "address over a link");
            reader.SetDeviceAddr(9, 0);
            byte[] serial = Pattern(8, 1);
            reader.SetDeviceSnr(0, serial);
            Bytes("serial over a link", reader.GetDeviceSnr(0).Take(8).ToArray(), serial);
            reader.ControlLed(0, 1, 1);
            reader.ControlBuzzer(0, 1);
            reader.SetWiegandMode(0, 0, 0);
            reader.SetDeviceBaud(0, 0);
            reader.DeviceReset(0);
            reader.SetRFOff(0);
            Throws<QueltException>("no card with the field off", () => reader.Request(0, 0));
            reader.SetRFOn(0);

            Bytes("ATQA over a link", reader.Request(0, 0), new byte[] { 0x04, 0x00 });
            byte[] uid = reader.Anticoll(0);
            Bytes("UID over a link", uid, Uid);
            Expect(reader.Select(0, uid), "a 4-byte UID is complete");
            Throws<ArgumentException>("a key of 5 bytes", () => reader.LoadKey(0, new byte[5]));
            reader.LoadKey(0, TransportKey);
            reader.Authentication(0, 0, 8, uid);
            byte[] blocks = Pattern(32, 9);
            reader.Write(0, 8, blocks);
            Bytes("blocks over a link", reader.Read(0, 8, 2), blocks);
            Throws<ArgumentException>("a write of 17 bytes", () => reader.Write(0, 8, new byte[17]));
            Throws<QueltException>("a read of 16 blocks", () => reader.Read(0, 8, 16),
                                   e => e.Status == Quelt.ERR_PARAM);
            reader.Write(0, 9, ValueBlock(50, 9));
            reader.Value(0, 0, 9, BitConverter.GetBytes(8));
            reader.Transfer(0, 9);
            Bytes("value block after -8", reader.Read(0, 9, 1), ValueBlock(42, 9));
            reader.StoreKeyToEE(0, 1, 2, TransportKey);
            reader.LoadKeyFromEE(0, 1, 2);
            reader.Authentication(0, 0, 8, uid);
            reader.Halt(0);
            Bytes("GeneralCmd reply", reader.GeneralCmd(0, new byte[] { 0x25 }), new byte[] { 0x00, 0x00 });
        }
        Throws<ObjectDisposedException>("a call after Dispose", () => reader.Halt(0));
        using (QueltReader again = new QueltReader(port, 9600))
            Expect(again.GetDeviceAddr(0) == 0, "the port opens again after Dispose");
    }

    static void LongUid(string port)
    {
        using (QueltReader reader = new QueltReader(port, 9600))
        {
            reader.Request(0, 0);
            byte[] level1 = reader.Anticoll(0);
            Expect(level1[0] == 0x88, "cascade tag first at level 1", Hex(level1));
            Expect(!reader.Select(0, level1), "a 7-byte UID is not complete after level 1");
        }
    }

    static int Main(string[] args)
    {
        if (args.Length != 2)
        {
            Console.WriteLine("usage: dotnet_test PORT PORT_OF_A_7_BYTE_UID_CARD");
            return 2;
        }
        Declarations(args[0]);
        Reader(args[0]);
        LongUid(args[1]);
        Console.WriteLine("{0} checks, {1} failed", checks, failures);
        return failures == 0 && checks > 0 ? 0 : 1;
    }
}
