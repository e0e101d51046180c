/*
 * quelt: drive a contactless MIFARE Classic reader/writer over a serial port or USB.
 *
 * Every function returns a status from 0 to 255: 0 is success, other values are the reader's own status byte
 * passed through, or one of the library's codes below. Byte arguments are passed as 32-bit words of which only
 * the low 8 bits count. Arrays belong to the caller and must hold at least the sizes stated; the library writes an
 * output only when the call returns 0, and never more bytes than stated.
 *
 * Links: the MF_ functions work on one process-wide link; the quelt_ functions work on link objects of their
 * own, opened with quelt_open, so that one process can drive several readers. Every link has a lock: calls on one
 * link from several threads run one at a time, each receiving its own reply; calls on different links run at
 * once. A null pointer where a call would read or write returns ERR_PARAM (MF_InitComm: ERR_PORT) and sends
 * nothing.
 */
#ifndef QUELT_H
#define QUELT_H

#if defined(_WIN32)
#define QUELT_CALL __stdcall
#define QUELT_EXPORT /* exported by name and ordinal through the module definition file */
#else
#define QUELT_CALL
#define QUELT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. The reader's own status bytes share this one-byte space: a reader status of 0x20 to 0x23 or 4
 * cannot be told apart from the library's codes. */
#define STATUS_OK 0x00               /* success */
#define STATUS_UID_NOT_COMPLETE 0x04 /* MF_Select only: the card needs a further cascade level */
#define ERR_FRAME 0x20               /* the reply was malformed: bad check byte, bad start, too short */
#define ERR_COMM 0x21                /* no reply from the reader: write or read failed, time-out, hang-up */
#define ERR_PORT 0x22                /* the port could not be opened, configured or closed */
#define ERR_PARAM 0x23               /* a null pointer, or an argument no frame can carry (16 blocks or more) */

/* ---- Library and link ---- */

/* Copies "QUELT API v1.0" and its NUL (15 bytes) into text (at least 32 bytes); needs no link. Returns 0. */
QUELT_EXPORT int QUELT_CALL MF_GetDLL_Ver(char *text);

/* Opens the serial port `port` (e.g. "/dev/ttyUSB0", "COM3") exclusively as a raw 8N1 line at `baud`, receive
 * time-out 3000 ms; a name beginning "USB" or "usb" selects the USB path instead and opens nothing;
 * "tcp://HOST:PORT" connects to a device server in raw mode and "rfc2217://HOST:PORT" to one that sets its line to
 * `baud` 8N1 over RFC 2217 (a connection that breaks is made again at the next call). A port still open from an
 * earlier call is closed first. Returns 0 or ERR_PORT. */
QUELT_EXPORT int QUELT_CALL MF_InitComm(const char *port, unsigned int baud);

/* Closes the serial port (USB path: does nothing). Returns 0, or ERR_PORT when no port was open. */
QUELT_EXPORT int QUELT_CALL MF_ExitComm(void);

/* Sets the serial receive time-out in milliseconds (USB path: ignored). Returns 0 or ERR_PORT. */
QUELT_EXPORT int QUELT_CALL MF_SetRecvTimeout(unsigned int milliseconds);

/* Sends `length` bytes of `payload` (0 to 255) to the reader at `address` and returns its whole reply payload,
 * status byte first, in `reply` (at least 255 bytes) with its size in *replyLength. Returns 0 whatever the
 * reader's status says, or ERR_FRAME / ERR_COMM with both outputs untouched. */
QUELT_EXPORT int QUELT_CALL MF_GeneralCMD(unsigned int address, const unsigned char *payload, unsigned int length,
                                          unsigned char *reply, unsigned char *replyLength);

/* ---- Reader management ---- */

/* Reads the reader's firmware version: writes the text and a NUL into text (at least 255 bytes). */
QUELT_EXPORT int QUELT_CALL MF_GetDevice_Ver(unsigned int address, char *text);

/* Drives the reader's LED with two parameter bytes, whose meaning is the reader's. */
QUELT_EXPORT int QUELT_CALL MF_ControlLED(unsigned int address, unsigned int p1, unsigned int p2);

/* Sounds the reader's buzzer with one parameter byte, whose meaning is the reader's. */
QUELT_EXPORT int QUELT_CALL MF_ControlBuzzer(unsigned int address, unsigned int p1);

/* Sets the reader's baud rate by its selector byte. The host port keeps its rate: reopen it to follow. */
QUELT_EXPORT int QUELT_CALL MF_SetDeviceBaud(unsigned int address, unsigned int selector);

/* Gives the reader a new bus address; later calls must pass that address themselves. */
QUELT_EXPORT int QUELT_CALL MF_SetDeviceAddr(unsigned int address, unsigned int newAddress);

/* Reads the reader's bus address into *addressOut (1 byte). ERR_FRAME if the reply carries none. */
QUELT_EXPORT int QUELT_CALL MF_GetDeviceAddr(unsigned int address, unsigned char *addressOut);

/* Stores the 8 bytes of `serial` as the reader's serial number. */
QUELT_EXPORT int QUELT_CALL MF_SetDeviceSNR(unsigned int address, const unsigned char *serial);

/* Reads the reader's serial number into `serial` (at least 254 bytes): every reply data byte, no terminator and
 * no count (readers send 8). */
QUELT_EXPORT int QUELT_CALL MF_GetDeviceSNR(unsigned int address, unsigned char *serial);

/* Switches the reader's radio field on. */
QUELT_EXPORT int QUELT_CALL MF_SetRF_ON(unsigned int address);

/* Switches the reader's radio field off: every card in the field is reset. */
QUELT_EXPORT int QUELT_CALL MF_SetRF_OFF(unsigned int address);

/* Resets the reader. The library neither waits nor re-initialises anything afterwards. */
QUELT_EXPORT int QUELT_CALL MF_DeviceReset(unsigned int address);

/* Sets the reader's Wiegand output mode with two parameter bytes, whose meaning is the reader's. */
QUELT_EXPORT int QUELT_CALL MF_SetWiegandMode(unsigned int address, unsigned int p1, unsigned int p2);

/* ---- Card ---- */

/* Requests a card: mode 0 wakes all cards (WUPA, halted ones too), any other mode only idle ones (REQA).
 * Writes the ATQA (2 bytes) into cardType. ERR_FRAME if the reply carries fewer. */
QUELT_EXPORT int QUELT_CALL MF_Request(unsigned int address, unsigned int mode, unsigned char *cardType);

/* Runs anticollision at cascade level 1 and writes the UID (4 bytes) into uid. ERR_FRAME if the reply carries
 * fewer. */
QUELT_EXPORT int QUELT_CALL MF_Anticoll(unsigned int address, unsigned char *uid);

/* Selects the card with the 4-byte uid at cascade level 1. Returns STATUS_UID_NOT_COMPLETE (4) when the card's
 * SAK says its UID needs a further cascade level (7-byte UID: finish it with MF_GeneralCMD). */
QUELT_EXPORT int QUELT_CALL MF_Select(unsigned int address, const unsigned char *uid);

/* Halts the selected card; only a wake-up request (mode 0) finds it again. */
QUELT_EXPORT int QUELT_CALL MF_Halt(unsigned int address);

/* Loads the 6-byte key into the reader for the next authentication. */
QUELT_EXPORT int QUELT_CALL MF_LoadKey(unsigned int address, const unsigned char *key);

/* Loads a key from the reader's own key store, addressed by two selector bytes whose meaning is the reader's. */
QUELT_EXPORT int QUELT_CALL MF_LoadKeyFromEE(unsigned int address, unsigned int selector1, unsigned int selector2);

/* Authenticates the sector of `block` with the loaded key: bit 0 of keyChoice picks key A (0) or B (1); uid is
 * the card's 4-byte UID (for a 7-byte UID, its last four bytes). */
QUELT_EXPORT int QUELT_CALL MF_Authentication(unsigned int address, unsigned int keyChoice, unsigned int block,
                                              const unsigned char *uid);

/* Reads `count` blocks (0 to 15) from `block` into data (16 x count bytes). ERR_PARAM for a count of 16 or more
 * (nothing is sent); ERR_FRAME if the reply carries fewer bytes. */
QUELT_EXPORT int QUELT_CALL MF_Read(unsigned int address, unsigned int block, unsigned int count,
                                    unsigned char *data);

/* Writes `count` blocks (0 to 15) from data (16 x count bytes) starting at `block`. ERR_PARAM for a count of 16
 * or more (nothing is sent). */
QUELT_EXPORT int QUELT_CALL MF_Write(unsigned int address, unsigned int block, unsigned int count,
                                     const unsigned char *data);

/* Value operation on `block` into the card's transfer buffer: the two low bits of operation pick decrement (0),
 * increment (1) or restore (2); value is the 4-byte operand in the card's byte order (little-endian). */
QUELT_EXPORT int QUELT_CALL MF_Value(unsigned int address, unsigned int operation, unsigned int block,
                                     const unsigned char *value);

/* Writes the card's transfer buffer to `block`. */
QUELT_EXPORT int QUELT_CALL MF_Transfer(unsigned int address, unsigned int block);

/* Stores the 6-byte key in the reader's own key store at the place the two selector bytes name. */
QUELT_EXPORT int QUELT_CALL MF_StoreKeyToEE(unsigned int address, unsigned int selector1, unsigned int selector2,
                                            const unsigned char *key);

/* ---- Link objects ----
 * Each quelt_ function below does what the MF_ function of the same name does, on `link` instead of the
 * process-wide link; the arguments after the link are the same. A null link returns ERR_PARAM. */

/* An open link to one reader: a serial port, the USB path or a network connection. Opaque; comes from a fixed pool
 * of at least 64. */
typedef struct quelt_link quelt_link;

/* Opens a link as MF_InitComm does and sets *link only on success. Returns 0, ERR_PORT (the port cannot be
 * opened or set up, or every link of the pool is open) or ERR_PARAM (link is null). */
QUELT_EXPORT int QUELT_CALL quelt_open(const char *port, unsigned int baud, quelt_link **link);
/* Closes the port, waiting for an exchange in flight on another thread, and gives the link back: it must not be
 * used again. Returns 0, or ERR_PORT when the close failed (the link is given back all the same) or the link was
 * closed already. A call on the link that was still waiting for it returns ERR_PARAM and sends nothing, even
 * when a later quelt_open has handed out the same link object meanwhile. */
QUELT_EXPORT int QUELT_CALL quelt_close(quelt_link *link);
QUELT_EXPORT int QUELT_CALL quelt_set_recv_timeout(quelt_link *link, unsigned int milliseconds);
QUELT_EXPORT int QUELT_CALL quelt_general_cmd(quelt_link *link, unsigned int address, const unsigned char *payload,
                                              unsigned int length, unsigned char *reply,
                                              unsigned char *replyLength);

QUELT_EXPORT int QUELT_CALL quelt_get_device_ver(quelt_link *link, unsigned int address, char *text);
QUELT_EXPORT int QUELT_CALL quelt_control_led(quelt_link *link, unsigned int address, unsigned int p1,
                                              unsigned int p2);
QUELT_EXPORT int QUELT_CALL quelt_control_buzzer(quelt_link *link, unsigned int address, unsigned int p1);
QUELT_EXPORT int QUELT_CALL quelt_set_device_baud(quelt_link *link, unsigned int address, unsigned int selector);
QUELT_EXPORT int QUELT_CALL quelt_set_device_addr(quelt_link *link, unsigned int address, unsigned int newAddress);
QUELT_EXPORT int QUELT_CALL quelt_get_device_addr(quelt_link *link, unsigned int address,
                                                  unsigned char *addressOut);
QUELT_EXPORT int QUELT_CALL quelt_set_device_snr(quelt_link *link, unsigned int address,
                                                 const unsigned char *serial);
QUELT_EXPORT int QUELT_CALL quelt_get_device_snr(quelt_link *link, unsigned int address, unsigned char *serial);
QUELT_EXPORT int QUELT_CALL quelt_set_rf_on(quelt_link *link, unsigned int address);
QUELT_EXPORT int QUELT_CALL quelt_set_rf_off(quelt_link *link, unsigned int address);
QUELT_EXPORT int QUELT_CALL quelt_device_reset(quelt_link *link, unsigned int address);
QUELT_EXPORT int QUELT_CALL quelt_set_wiegand_mode(quelt_link *link, unsigned int address, unsigned int p1,
                                                   unsigned int p2);

QUELT_EXPORT int QUELT_CALL quelt_request(quelt_link *link, unsigned int address, unsigned int mode,
                                          unsigned char *cardType);
QUELT_EXPORT int QUELT_CALL quelt_anticoll(quelt_link *link, unsigned int address, unsigned char *uid);
QUELT_EXPORT int QUELT_CALL quelt_select(quelt_link *link, unsigned int address, const unsigned char *uid);
QUELT_EXPORT int QUELT_CALL quelt_halt(quelt_link *link, unsigned int address);
QUELT_EXPORT int QUELT_CALL quelt_load_key(quelt_link *link, unsigned int address, const unsigned char *key);
QUELT_EXPORT int QUELT_CALL quelt_load_key_from_ee(quelt_link *link, unsigned int address, unsigned int selector1,
                                                   unsigned int selector2);
QUELT_EXPORT int QUELT_CALL quelt_authentication(quelt_link *link, unsigned int address, unsigned int keyChoice,
                                                 unsigned int block, const unsigned char *uid);
QUELT_EXPORT int QUELT_CALL quelt_read(quelt_link *link, unsigned int address, unsigned int block,
                                       unsigned int count, unsigned char *data);
QUELT_EXPORT int QUELT_CALL quelt_write(quelt_link *link, unsigned int address, unsigned int block,
                                        unsigned int count, const unsigned char *data);
QUELT_EXPORT int QUELT_CALL quelt_value(quelt_link *link, unsigned int address, unsigned int operation,
                                        unsigned int block, const unsigned char *value);
QUELT_EXPORT int QUELT_CALL quelt_transfer(quelt_link *link, unsigned int address, unsigned int block);
QUELT_EXPORT int QUELT_CALL quelt_store_key_to_ee(quelt_link *link, unsigned int address, unsigned int selector1,
                                                  unsigned int selector2, const unsigned char *key);

/* ---- Of the link API alone ---- */

/* The wire trace: `direction` is '>' for a frame sent, '<' for the reply that ends the exchange (length 0 when
 * none came); `milliseconds` counts from the link's open. From `hidden` on, the bytes are not the frame's (0
 * stands in for them): the keys of a key command or of a sector trailer written, and the check byte that would
 * give them away. `status` is
 * the exchange's result on '<' (STATUS_OK, ERR_FRAME or ERR_COMM), 0 on '>'. After a failed exchange on a serial
 * or network link, the request that brings the line back in step (command 0x7E) and the reader's answer come as an
 * exchange of their own ahead of the next call's. Called on the calling thread, with the link's lock held: it must
 * not call into the library. */
typedef void(QUELT_CALL *quelt_trace_callback)(void *context, unsigned int milliseconds, unsigned int direction,
                                               const unsigned char *frame, unsigned int length,
                                               unsigned int hidden, int status);

/* Finds and selects the card in the field: a wake-up request (a second one when the first finds no card, since a
 * card still selected ignores it), then anticollision and select at each cascade level the SAK asks for. Returns
 * 0 with the 2-byte ATQA, the UID (4, 7 or 10 bytes, in an array of 10), its length and the SAK written; else the
 * failing step's status (the reader's 0x01 when no card answers, ERR_FRAME for a reply short of what the step
 * needs) with nothing written. ERR_PARAM for a null pointer, before anything is sent. */
QUELT_EXPORT int QUELT_CALL quelt_scan(quelt_link *link, unsigned int address, unsigned char *atqa,
                                       unsigned char *uid, unsigned char *uidLength, unsigned char *sak);

/* Hands every frame of `link` to `callback` with `context`, from the next exchange on; a null callback stops it.
 * The environment variable QUELT_TRACE (a file name, or "stderr") traces every link as it opens, the MF_ link
 * included, independently of this. Returns 0, or ERR_PARAM for a null or closed link. */
QUELT_EXPORT int QUELT_CALL quelt_set_trace(quelt_link *link, quelt_trace_callback callback, void *context);

/* Opens a link as quelt_open does, with the receive time-out `milliseconds` (as quelt_set_recv_timeout sets it)
 * in force from the start: a network port's connect, and over RFC 2217 the server's answers, are then awaited
 * that long when it is longer than the 3 s connect bound. Returns as quelt_open. */
QUELT_EXPORT int QUELT_CALL quelt_open_with_timeout(const char *port, unsigned int baud, unsigned int milliseconds,
                                                    quelt_link **link);

/* Why the last call on `link` failed, in words, for a message to a person: in the operating system's words
 * (connect to reader.lab port 4001: Connection refused; cannot resolve reader.lab: Name or service not known;
 * open /dev/ttyUSB0: Permission denied), with the server's where it sent any (closed by the server, which said
 * "Port's device already in use"; made printable, at most 80 characters of them), or what the reader did not do
 * (no reply within 3000 ms). Each exchange that returns ERR_COMM or ERR_FRAME sets it and each that succeeds
 * empties it; a status of the reader's own leaves it as it was. A null link asks for the calling thread's last
 * quelt_open or MF_InitComm: why it returned ERR_PORT, or "" when it succeeded. Writes the text and a NUL into
 * text, at most `size` bytes in all (a longer text is cut short); waits for an exchange in flight on the link.
 * Returns 0, or ERR_PARAM (nothing written) for a null text, a size of 0, or a link that is closed. The texts are
 * for people, not for programs to parse: they may change between versions. */
QUELT_EXPORT int QUELT_CALL quelt_last_error(quelt_link *link, char *text, unsigned int size);

#ifdef __cplusplus
}
#endif

#endif /* QUELT_H */
