{ Reads block 4 of the card on a reader through the quelt unit.
  Delphi: add quelt.pas to the project. Free Pascal: fpc -Mdelphi example.dpr (on Linux with -Fl and the folder
  of libquelt.so). Run with quelt.dll beside it: example COM3 }
program example;

{$APPTYPE CONSOLE}

uses
  SysUtils, quelt;

function Hex(const Bytes: array of Byte): string;
var
  I: Integer;
begin
  Result := '';
  for I := 0 to High(Bytes) do
    Result := Result + IntToHex(Bytes[I], 2);
end;

procedure Check(const Step: string; Status: Integer);
begin
  if Status <> STATUS_OK then
  begin
    WriteLn(Step, ' returned ', Status);
    Halt(1);
  end;
end;

const
  TransportKey: array[0..5] of Byte = ($FF, $FF, $FF, $FF, $FF, $FF);
var
  Port: AnsiString;
  Atqa: TQueltBytes2;
  Uid: TQueltBytes4;
  Block: array[0..15] of Byte;
begin
  if ParamCount > 0 then
    Port := AnsiString(ParamStr(1))
  else
    Port := 'COM3';
  Check('MF_InitComm', MF_InitComm(PAnsiChar(Port), 9600));
  Check('MF_Request', MF_Request(0, 0, Atqa)); { mode 0 wakes every card, halted ones too }
  Check('MF_Anticoll', MF_Anticoll(0, Uid));
  Check('MF_Select', MF_Select(0, Uid));
  Check('MF_LoadKey', MF_LoadKey(0, TransportKey));
  Check('MF_Authentication', MF_Authentication(0, 0, 4, Uid)); { key A, the sector of block 4 }
  Check('MF_Read', MF_Read(0, 4, 1, Block));
  WriteLn('ATQA ', Hex(Atqa), ', UID ', Hex(Uid));
  WriteLn('block 4: ', Hex(Block));
  MF_ExitComm;
end.
