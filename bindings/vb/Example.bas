Attribute VB_Name = "Example"
' Reads block 4 of the card on a reader through the declarations of Quelt.bas. Add both modules to the project
' (VB6: Project > Add File; VBA: File > Import File), put quelt.dll where VB finds it, and run ReadBlock4 "COM3".
Option Explicit

Public Sub ReadBlock4(ByVal port As String)
    Dim atqa(1) As Byte, uid(3) As Byte, key(5) As Byte, block(15) As Byte
    Dim status As Long, i As Integer, text As String
    For i = 0 To 5
        key(i) = &HFF
    Next
    If MF_InitComm(port, 9600) <> STATUS_OK Then
        MsgBox "cannot open " & port
        Exit Sub
    End If
    status = MF_Request(0, 0, atqa(0)) ' mode 0 wakes every card, halted ones too
    If status = STATUS_OK Then status = MF_Anticoll(0, uid(0))
    If status = STATUS_OK Then status = MF_Select(0, uid(0))
    If status = STATUS_OK Then status = MF_LoadKey(0, key(0))
    If status = STATUS_OK Then status = MF_Authentication(0, 0, 4, uid(0)) ' key A
    If status = STATUS_OK Then status = MF_Read(0, 4, 1, block(0))
    MF_ExitComm
    If status <> STATUS_OK Then
        MsgBox "status &H" & Hex$(status)
        Exit Sub
    End If
    For i = 0 To 15
        text = text & Right$("0" & Hex$(block(i)), 2)
    Next
    Debug.Print "block 4: " & text
End Sub
