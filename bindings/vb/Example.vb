' Reads block 4 of the card on a reader through the declarations of Quelt.vb.
' Build: add Example.vb and Quelt.vb to a console project; run with quelt.dll beside it: Example COM3
Imports System
Imports QueltInterop

Module Example
    Function Main(ByVal args As String()) As Integer
        Dim port As String = If(args.Length > 0, args(0), "COM3")
        Dim atqa(1) As Byte, uid(3) As Byte, block(15) As Byte
        Dim key As Byte() = {&HFF, &HFF, &HFF, &HFF, &HFF, &HFF}
        If Quelt.MF_InitComm(port, 9600) <> Quelt.STATUS_OK Then
            Console.Error.WriteLine("cannot open " & port)
            Return 1
        End If
        Try
            Dim status As Integer = Quelt.MF_Request(0, 0, atqa) ' mode 0 wakes every card, halted ones too
            If status = Quelt.STATUS_OK Then status = Quelt.MF_Anticoll(0, uid)
            If status = Quelt.STATUS_OK Then status = Quelt.MF_Select(0, uid)
            If status = Quelt.STATUS_OK Then status = Quelt.MF_LoadKey(0, key)
            If status = Quelt.STATUS_OK Then status = Quelt.MF_Authentication(0, 0, 4, uid) ' key A
            If status = Quelt.STATUS_OK Then status = Quelt.MF_Read(0, 4, 1, block)
            If status <> Quelt.STATUS_OK Then
                Console.Error.WriteLine("status &H" & status.ToString("X2"))
                Return 1
            End If
            Console.WriteLine("UID " & BitConverter.ToString(uid) & ", block 4: " & BitConverter.ToString(block))
            Return 0
        Finally
            Quelt.MF_ExitComm()
        End Try
    End Function
End Module
