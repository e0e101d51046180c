{ The card engine's declarations (quelt_card.pas) against quelt-sim: a session dumps the card, the image gives its
  kind, card, a block and its keys, is saved as .nfc and loaded back; a key search calls the progress callback,
  which cancels it; the records and the callback convention show in the values read. usage: pascal_card_test PORT
  DIR }
program pascal_card_test;

{$APPTYPE CONSOLE}

uses
  SysUtils, quelt, quelt_card;

var
  Checks, Failures, Calls: Integer;

procedure Expect(Ok: Boolean; const What: string);
begin
  Inc(Checks);
  if not Ok then
  begin
    Inc(Failures);
    WriteLn('FAIL: ', What);
  end;
end;

function Progress(context: Pointer; progress: PQueltCardProgress): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
begin
  Inc(Calls);
  Expect((progress^.sectors = 16) and (progress^.keys > 0), 'progress record');
  if Calls = 3 then
    Result := 1
  else
    Result := 0;
end;

var
  Link: PQueltLink;
  Session, Image, Loaded, KeyMap, Found: Pointer;
  Kind: Integer;
  Blocks, Mask, Exchanges: Cardinal;
  Info: TQueltCardInfo;
  Report: TQueltCardSearchReport;
  Data: array[0..15] of Byte;
  Key: array[0..5] of Byte;
  Known: Integer;
  Path: AnsiString;
begin
  Checks := 0;
  Failures := 0;
  Calls := 0;
  Path := AnsiString(ParamStr(2)) + '/card.nfc';
  Expect(quelt_open(PAnsiChar(AnsiString(ParamStr(1))), 9600, Link) = STATUS_OK, 'open');
  Expect(quelt_card_begin(Link, 0, Session) = QUELT_CARD_OK, 'begin');
  Expect(quelt_card_dump(Session, Image) = QUELT_CARD_OK, 'dump');
  Expect(quelt_card_exchanges(Session, Exchanges) = QUELT_CARD_OK, 'exchanges');
  Expect(Exchanges = 36, Format('a dump of 1K takes 36 exchanges, not %d', [Exchanges]));
  Expect((quelt_card_image_kind(Image, Kind, Blocks) = 0) and (Kind = QUELT_CARD_1K) and (Blocks = 64), 'kind');
  Expect(quelt_card_image_card(Image, Info) = 0, 'card');
  Expect((Info.uid_length = 4) and (Info.uid[0] = $11) and (Info.uid[3] = $44) and (Info.sak = 8) and
         (Info.atqa[0] = 4) and (StrPas(Info.type_) = 'MIFARE Classic 1K'), 'card record');
  Expect((quelt_card_image_block(Image, 3, Data, Mask) = 0) and (Mask = 0) and (Data[6] = $FF) and
         (Data[7] = $07) and (Data[8] = $80), 'trailer block');
  Expect(quelt_card_image_keymap(Image, KeyMap) = 0, 'image keys');
  Expect((quelt_card_keymap_key(KeyMap, 15, QUELT_CARD_KEY_B, Key, Known) = 0) and (Known = 1) and
         (Key[0] = $FF), 'key B of sector 15');
  quelt_card_keymap_free(KeyMap);
  Expect(quelt_card_image_save(Image, PAnsiChar(Path)) = 0, 'save .nfc');
  Expect(quelt_card_image_load(PAnsiChar(Path), Loaded) = 0, 'load .nfc');
  Expect((quelt_card_image_block(Loaded, 3, Data, Mask) = 0) and (Data[9] = $69), 'loaded trailer');
  quelt_card_image_free(Loaded);
  quelt_card_image_free(Image);

  // A new session: the first one knows every sector's key already and would search nothing.
  Expect(quelt_card_end(Session) = 0, 'end');
  Expect(quelt_card_end(Session) = QUELT_CARD_ERR_HANDLE, 'end twice');
  Expect(quelt_card_begin(Link, 0, Session) = QUELT_CARD_OK, 'begin again');
  Expect(quelt_card_add_well_known_keys(Session) = 0, 'well-known keys');
  Expect(quelt_card_set_progress(Session, @Progress, nil) = 0, 'set progress');
  Expect(quelt_card_find_keys(Session, 0, Found, Report) = QUELT_CARD_ERR_CANCELLED, 'cancelled search');
  Expect((Calls = 3) and (Report.cancelled = 1), Format('cancelled at the third call: %d', [Calls]));
  quelt_card_keymap_free(Found);
  Expect(StrPas(quelt_card_status_name(QUELT_CARD_ERR_FILE)) = 'QUELT_CARD_ERR_FILE', 'status name');
  Expect(quelt_card_end(Session) = 0, 'end');
  quelt_close(Link);
  WriteLn(Format('%d checks, %d failed', [Checks, Failures]));
  if Failures > 0 then
    Halt(1);
end.
