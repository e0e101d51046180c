{ Every declaration of quelt.pas called once or more against quelt-sim: the 29 MF_ functions on the process-wide
  link, then the link functions on a link of their own. A wrong name, convention or parameter passing shows as a
  failed check or a crash. usage: pascal_test PORT }
program pascal_test;

{$APPTYPE CONSOLE}

uses
  SysUtils, quelt;

var
  Checks, Failures: Integer;

procedure Expect(Ok: Boolean; const What: string; const Detail: string = '');
begin
  Inc(Checks);
  if not Ok then
  begin
    Inc(Failures);
    WriteLn('FAIL: ', What, ' ', Detail);
  end;
end;

procedure Status(const What: string; Actual: Integer; Expected: Integer = STATUS_OK);
begin
  Expect(Actual = Expected, What, Format('returned $%.2x, expected $%.2x', [Actual, Expected]));
end;

function Hex(const Bytes: array of Byte; Count: Integer = -1): string;
var
  I: Integer;
begin
  if Count < 0 then
    Count := Length(Bytes);
  Result := '';
  for I := 0 to Count - 1 do
    Result := Result + IntToHex(Bytes[I], 2);
end;

procedure Same(const What: string; const Actual, Expected: array of Byte; Count: Integer = -1);
begin
  Expect(Hex(Actual, Count) = Hex(Expected), What, 'got ' + Hex(Actual, Count) + ', expected ' + Hex(Expected));
end;

type
  TBlock = array[0..15] of Byte;

const
  Uid: TQueltBytes4 = ($11, $22, $33, $44);
  TransportKey: array[0..5] of Byte = ($FF, $FF, $FF, $FF, $FF, $FF);
  Serial: array[0..7] of Byte = (1, 2, 3, 4, $A5, $B6, $C7, $D8);
  GetAddress: array[0..0] of Byte = ($25);
  AddressReply: array[0..1] of Byte = (0, 0);

{ A value block: the value, its complement, the value, then the address byte twice plain, twice inverted. }
function ValueBlock(Value: LongInt; Address: Byte): TBlock;
var
  I: Integer;
begin
  for I := 0 to 3 do
  begin
    Result[I] := Byte(Value shr (8 * I));
    Result[8 + I] := Result[I];
    Result[4 + I] := not Result[I];
  end;
  Result[12] := Address;
  Result[14] := Address;
  Result[13] := not Address;
  Result[15] := not Address;
end;

procedure Declarations(const Port: AnsiString);
var
  Version: TQueltText32;
  Text: TQueltText255;
  Address: Byte;
  SerialBack: TQueltBytes254;
  CardType: TQueltBytes2;
  CardUid: TQueltBytes4;
  Blocks, Back: array[0..47] of Byte;
  Block, Expected: TBlock;
  Operand: LongInt;
  Reply: TQueltBytes255;
  ReplyLength: Byte;
  I: Integer;
begin
  Status('MF_GetDLL_Ver', MF_GetDLL_Ver(Version));
  Expect(PAnsiChar(@Version) = 'QUELT API v1.0', 'library version', string(PAnsiChar(@Version)));
  Status('MF_InitComm', MF_InitComm(PAnsiChar(Port), 9600));
  Status('MF_SetRecvTimeout', MF_SetRecvTimeout(1000));
  Status('MF_GetDevice_Ver', MF_GetDevice_Ver(0, Text));
  Expect(PAnsiChar(@Text) = 'quelt pascal', 'reader version', string(PAnsiChar(@Text)));
  Status('MF_SetDeviceAddr 7', MF_SetDeviceAddr(0, 7));
  Address := 0;
  Status('MF_GetDeviceAddr at 7', MF_GetDeviceAddr(7, Address));
  Expect(Address = 7, 'address read back', IntToStr(Address));
  Status('MF_SetDeviceAddr back to 0 ($100 passes 0)', MF_SetDeviceAddr($107, $100));
  Status('MF_SetDeviceSNR', MF_SetDeviceSNR(0, Serial));
  Status('MF_GetDeviceSNR', MF_GetDeviceSNR(0, SerialBack));
  Same('serial number', SerialBack, Serial, 8);
  Status('MF_ControlLED', MF_ControlLED(0, 1, 2));
  Status('MF_ControlBuzzer', MF_ControlBuzzer(0, 3));
  Status('MF_SetWiegandMode', MF_SetWiegandMode(0, 1, 0));
  Status('MF_SetDeviceBaud', MF_SetDeviceBaud(0, 0));
  Status('MF_DeviceReset', MF_DeviceReset(0));
  Status('MF_SetRF_OFF', MF_SetRF_OFF(0));
  CardType[0] := $EE;
  CardType[1] := $EE;
  Expect(MF_Request(0, 0, CardType) <> STATUS_OK, 'no card answers with the field off');
  Expect((CardType[0] = $EE) and (CardType[1] = $EE), 'ATQA untouched by a failed request');
  Status('MF_SetRF_ON', MF_SetRF_ON(0));

  Status('MF_Request', MF_Request(0, 1, CardType));
  Expect((CardType[0] = $04) and (CardType[1] = 0), 'ATQA', Hex(CardType));
  Status('MF_Anticoll', MF_Anticoll(0, CardUid));
  Same('UID', CardUid, Uid);
  Status('MF_Select', MF_Select(0, CardUid));
  Status('MF_LoadKey', MF_LoadKey(0, TransportKey));
  Status('MF_Authentication', MF_Authentication(0, 0, 4, CardUid));
  for I := 0 to High(Blocks) do
    Blocks[I] := Byte(I * 7 + 3);
  Status('MF_Write of 3 blocks', MF_Write(0, 4, 3, Blocks));
  Status('MF_Read of 3 blocks', MF_Read(0, 4, 3, Back));
  Same('blocks read back', Back, Blocks);
  Status('MF_Read of 16 blocks', MF_Read(0, 4, 16, Reply), ERR_PARAM);

  Block := ValueBlock(100, 5);
  Status('MF_Write of a value block', MF_Write(0, 5, 1, Block));
  Operand := 5;
  Status('MF_Value increment', MF_Value(0, 1, 5, Operand));
  Status('MF_Transfer', MF_Transfer(0, 5));
  Status('MF_Read of the value block', MF_Read(0, 5, 1, Block));
  Expected := ValueBlock(105, 5);
  Same('value block after +5', Block, Expected);

  Status('MF_StoreKeyToEE', MF_StoreKeyToEE(0, 0, 1, TransportKey));
  Status('MF_LoadKeyFromEE', MF_LoadKeyFromEE(0, 0, 1));
  Status('MF_Authentication with the stored key', MF_Authentication(0, 1, 4, CardUid));
  Status('MF_Halt', MF_Halt(0));
  Expect(MF_Request(0, 1, CardType) <> STATUS_OK, 'a halted card ignores REQA');

  ReplyLength := 0;
  Status('MF_GeneralCMD', MF_GeneralCMD(0, GetAddress, 1, Reply, ReplyLength));
  Same('MF_GeneralCMD reply', Reply, AddressReply, ReplyLength);
  Status('MF_ExitComm', MF_ExitComm);
  Status('MF_ExitComm again', MF_ExitComm, ERR_PORT);
end;

procedure LinkFunctions(const Port: AnsiString);
var
  Link: PQueltLink;
  Text: TQueltText255;
  Address: Byte;
  SerialBack: TQueltBytes254;
  CardType: TQueltBytes2;
  CardUid: TQueltBytes4;
  Blocks, Back: array[0..31] of Byte;
  Block, Expected: TBlock;
  Operand: LongInt;
  Reply: TQueltBytes255;
  ReplyLength: Byte;
  I: Integer;
begin
  Link := nil;
  Status('quelt_open of no such port', quelt_open(PAnsiChar(Port + '.missing'), 9600, Link), ERR_PORT);
  Expect(Link = nil, 'no link from a failed open');
  Status('quelt_open', quelt_open(PAnsiChar(Port), 9600, Link));
  Status('quelt_set_recv_timeout', quelt_set_recv_timeout(Link, 1000));
  Status('quelt_get_device_ver', quelt_get_device_ver(Link, 0, Text));
  Expect(PAnsiChar(@Text) = 'quelt pascal', 'reader version over a link', string(PAnsiChar(@Text)));
  Status('quelt_set_device_addr', quelt_set_device_addr(Link, 0, 9));
  Status('quelt_get_device_addr', quelt_get_device_addr(Link, 9, Address));
  Expect(Address = 9, 'address over a link', IntToStr(Address));
  Status('quelt_set_device_addr back', quelt_set_device_addr(Link, 9, 0));
  Status('quelt_set_device_snr', quelt_set_device_snr(Link, 0, Serial));
  Status('quelt_get_device_snr', quelt_get_device_snr(Link, 0, SerialBack));
  Same('serial over a link', SerialBack, Serial, 8);
  Status('quelt_control_led', quelt_control_led(Link, 0, 1, 1));
  Status('quelt_control_buzzer', quelt_control_buzzer(Link, 0, 1));
  Status('quelt_set_wiegand_mode', quelt_set_wiegand_mode(Link, 0, 0, 0));
  Status('quelt_set_device_baud', quelt_set_device_baud(Link, 0, 0));
  Status('quelt_device_reset', quelt_device_reset(Link, 0));
  Status('quelt_set_rf_off', quelt_set_rf_off(Link, 0));
  Expect(quelt_request(Link, 0, 0, CardType) <> STATUS_OK, 'no card with the field off');
  Status('quelt_set_rf_on', quelt_set_rf_on(Link, 0));

  Status('quelt_request', quelt_request(Link, 0, 0, CardType));
  Status('quelt_anticoll', quelt_anticoll(Link, 0, CardUid));
  Same('UID over a link', CardUid, Uid);
  Status('quelt_select', quelt_select(Link, 0, CardUid));
  Status('quelt_load_key', quelt_load_key(Link, 0, TransportKey));
  Status('quelt_authentication', quelt_authentication(Link, 0, 0, 8, CardUid));
  for I := 0 to High(Blocks) do
    Blocks[I] := Byte(I * 5 + 9);
  Status('quelt_write', quelt_write(Link, 0, 8, 2, Blocks));
  Status('quelt_read', quelt_read(Link, 0, 8, 2, Back));
  Same('blocks over a link', Back, Blocks);
  Block := ValueBlock(50, 9);
  Status('quelt_write of a value block', quelt_write(Link, 0, 9, 1, Block));
  Operand := 8;
  Status('quelt_value decrement', quelt_value(Link, 0, 0, 9, Operand));
  Status('quelt_transfer', quelt_transfer(Link, 0, 9));
  Status('quelt_read of the value block', quelt_read(Link, 0, 9, 1, Block));
  Expected := ValueBlock(42, 9);
  Same('value block after -8', Block, Expected);
  Status('quelt_store_key_to_ee', quelt_store_key_to_ee(Link, 0, 1, 2, TransportKey));
  Status('quelt_load_key_from_ee', quelt_load_key_from_ee(Link, 0, 1, 2));
  Status('quelt_authentication with the stored key', quelt_authentication(Link, 0, 0, 8, CardUid));
  Status('quelt_halt', quelt_halt(Link, 0));
  ReplyLength := 0;
  Status('quelt_general_cmd', quelt_general_cmd(Link, 0, GetAddress, 1, Reply, ReplyLength));
  Same('quelt_general_cmd reply', Reply, AddressReply, ReplyLength);
  Status('quelt_close', quelt_close(Link));
  Status('quelt_close of no link', quelt_close(nil), ERR_PARAM);
end;

begin
  if ParamCount <> 1 then
  begin
    WriteLn('usage: pascal_test PORT');
    Halt(2);
  end;
  Declarations(AnsiString(ParamStr(1)));
  LinkFunctions(AnsiString(ParamStr(1)));
  WriteLn(Checks, ' checks, ', Failures, ' failed');
  if (Failures > 0) or (Checks = 0) then
    Halt(1);
end.
