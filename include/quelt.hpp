/*
 * quelt for C++17: a link to one reader as an object, over the quelt_ functions of quelt.h. Header-only; needs
 * neither exceptions nor RTTI: every call answers with a Status, or a Result holding a Status and a value.
 *
 *     auto opened = quelt::Link::open("/dev/ttyUSB0", 9600);
 *     if (!opened)
 *         return opened.status.code();
 *     quelt::Link reader = std::move(opened.value);
 *     auto atqa = reader.request(0, quelt::RequestMode::WakeAll);
 *     auto uid = reader.anticoll(0);
 *
 * A Link closes its port when it goes; it can be moved, not copied. Calls on one Link from several threads run one
 * at a time; different Links run at once.
 */
#ifndef QUELT_HPP
#define QUELT_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quelt.h"

namespace quelt {

using Atqa = std::array<std::uint8_t, 2>;
using Uid = std::array<std::uint8_t, 4>;
using Key = std::array<std::uint8_t, 6>;
using SerialNumber = std::array<std::uint8_t, 8>;
using Block = std::array<std::uint8_t, 16>;

// The card a scan found. `uid` holds `uidLength` bytes (4, 7 or 10); authenticate with its last four.
struct Card {
    Atqa atqa{};
    std::array<std::uint8_t, 10> uid{};
    std::uint8_t uidLength = 0;
    std::uint8_t sak = 0;

    Uid authenticationUid() const
    {
        Uid last{};
        for (std::size_t i = 0; i < last.size() && uidLength >= last.size(); ++i)
            last[i] = uid[uidLength - last.size() + i];
        return last;
    }
};

constexpr std::size_t kMaxBlocksPerCall = 15;  // one frame carries at most 15 blocks

// 0 is success; other values are the reader's own status byte or one of the library's codes (quelt.h).
class Status {
public:
    constexpr Status() = default;
    constexpr explicit Status(int code) : code_(code) {}

    constexpr int code() const { return code_; }
    constexpr bool ok() const { return code_ == STATUS_OK; }
    constexpr explicit operator bool() const { return ok(); }
    constexpr bool operator==(Status other) const { return code_ == other.code_; }
    constexpr bool operator!=(Status other) const { return code_ != other.code_; }

    // The library's own codes by name; the reader's status bytes are the reader's to name.
    constexpr const char *name() const
    {
        switch (code_) {
        case STATUS_OK:
            return "ok";
        case STATUS_UID_NOT_COMPLETE:
            return "UID not complete";
        case ERR_FRAME:
            return "bad reply";
        case ERR_COMM:
            return "no reply";
        case ERR_PORT:
            return "port error";
        case ERR_PARAM:
            return "bad argument";
        default:
            return "reader status";
        }
    }

private:
    int code_ = STATUS_OK;
};

// A value and the status of the call that made it; the value is meaningful only when the status is ok.
template <typename T> struct Result {
    Status status;
    T value{};

    constexpr bool ok() const { return status.ok(); }
    constexpr explicit operator bool() const { return ok(); }
};

// The reader's firmware version text.
struct VersionText {
    std::array<char, 256> bytes{};

    std::string_view view() const { return std::string_view(bytes.data()); }
};

// Why a call failed, as quelt_last_error words it ("connect to reader.lab port 4001: Connection refused"); empty
// when there is nothing to say. Cut at 255 characters.
struct ErrorText {
    std::array<char, 256> bytes{};

    std::string_view view() const { return std::string_view(bytes.data()); }
    bool empty() const { return bytes[0] == '\0'; }
};

// A whole reply payload of a raw command: the reader's status byte first, then its data.
struct RawReply {
    std::array<std::uint8_t, 255> bytes{};
    std::uint8_t length = 0;

    const std::uint8_t *begin() const { return bytes.data(); }
    const std::uint8_t *end() const { return bytes.data() + length; }
};

enum class RequestMode : unsigned { WakeAll = 0, IdleOnly = 1 };  // WUPA finds halted cards too; REQA does not
enum class KeyType : unsigned { A = 0, B = 1 };
enum class ValueOperation : unsigned { Decrement = 0, Increment = 1, Restore = 2 };

class Link {
public:
    // Opens a serial port ("/dev/ttyUSB0", "COM3"), for a name beginning "USB" the USB path, or a device server
    // on the network ("tcp://HOST:PORT", "rfc2217://HOST:PORT").
    static Result<Link> open(const char *port, unsigned baud)
    {
        Result<Link> result;
        quelt_link *handle = nullptr;
        result.status = Status(quelt_open(port, baud, &handle));
        result.value.link_ = handle;
        return result;
    }
    // The same, with the receive time-out in force from the start (as quelt_open_with_timeout says).
    static Result<Link> open(const char *port, unsigned baud, unsigned recvTimeoutMs)
    {
        Result<Link> result;
        quelt_link *handle = nullptr;
        result.status = Status(quelt_open_with_timeout(port, baud, recvTimeoutMs, &handle));
        result.value.link_ = handle;
        return result;
    }

    Link() = default;
    ~Link() { close(); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    Link(Link &&other) noexcept : link_(other.link_) { other.link_ = nullptr; }
    Link &operator=(Link &&other) noexcept
    {
        if (this != &other) {
            close();
            link_ = other.link_;
            other.link_ = nullptr;
        }
        return *this;
    }

    bool isOpen() const { return link_ != nullptr; }
    // Closes the port; a Link that is not open answers ERR_PARAM here and to every command.
    Status close()
    {
        if (link_ == nullptr)
            return Status(ERR_PARAM);
        quelt_link *handle = link_;
        link_ = nullptr;
        return Status(quelt_close(handle));
    }

    Status setRecvTimeout(unsigned milliseconds) { return Status(quelt_set_recv_timeout(link_, milliseconds)); }

    // Why this link's last call failed (ERR_COMM, ERR_FRAME); empty after one that succeeded, or on a Link that
    // is not open.
    ErrorText lastError() const
    {
        ErrorText text;
        if (link_ != nullptr)
            quelt_last_error(link_, text.bytes.data(), static_cast<unsigned>(text.bytes.size()));
        return text;
    }
    // Why the last open() of the calling thread failed (ERR_PORT); empty when it succeeded.
    static ErrorText lastOpenError()
    {
        ErrorText text;
        quelt_last_error(nullptr, text.bytes.data(), static_cast<unsigned>(text.bytes.size()));
        return text;
    }

    // A raw command: any payload (up to 255 bytes) out, the whole reply payload back whatever its status byte.
    Result<RawReply> generalCommand(unsigned address, const std::uint8_t *payload, std::uint8_t length)
    {
        Result<RawReply> r;
        r.status =
            Status(quelt_general_cmd(link_, address, payload, length, r.value.bytes.data(), &r.value.length));
        return r;
    }

    // ---- Reader management ----
    Result<VersionText> deviceVersion(unsigned address)
    {
        Result<VersionText> r;
        r.status = Status(quelt_get_device_ver(link_, address, r.value.bytes.data()));
        return r;
    }
    Status controlLed(unsigned address, unsigned p1, unsigned p2)
    {
        return Status(quelt_control_led(link_, address, p1, p2));
    }
    Status controlBuzzer(unsigned address, unsigned p1)
    {
        return Status(quelt_control_buzzer(link_, address, p1));
    }
    Status setDeviceBaud(unsigned address, unsigned selector)
    {
        return Status(quelt_set_device_baud(link_, address, selector));
    }
    Status setDeviceAddress(unsigned address, unsigned newAddress)
    {
        return Status(quelt_set_device_addr(link_, address, newAddress));
    }
    Result<std::uint8_t> deviceAddress(unsigned address)
    {
        Result<std::uint8_t> r;
        r.status = Status(quelt_get_device_addr(link_, address, &r.value));
        return r;
    }
    Status setDeviceSerial(unsigned address, const SerialNumber &serial)
    {
        return Status(quelt_set_device_snr(link_, address, serial.data()));
    }
    // The first 8 bytes of what the reader sends (readers send 8).
    Result<SerialNumber> deviceSerial(unsigned address)
    {
        std::array<std::uint8_t, 254> all{};
        Result<SerialNumber> r;
        r.status = Status(quelt_get_device_snr(link_, address, all.data()));
        for (std::size_t i = 0; i < r.value.size(); ++i)
            r.value[i] = all[i];
        return r;
    }
    Status rfOn(unsigned address) { return Status(quelt_set_rf_on(link_, address)); }
    Status rfOff(unsigned address) { return Status(quelt_set_rf_off(link_, address)); }
    Status deviceReset(unsigned address) { return Status(quelt_device_reset(link_, address)); }
    Status setWiegandMode(unsigned address, unsigned p1, unsigned p2)
    {
        return Status(quelt_set_wiegand_mode(link_, address, p1, p2));
    }

    // ---- Card ----
    Result<Atqa> request(unsigned address, RequestMode mode)
    {
        Result<Atqa> r;
        r.status = Status(quelt_request(link_, address, static_cast<unsigned>(mode), r.value.data()));
        return r;
    }
    Result<Uid> anticoll(unsigned address)
    {
        Result<Uid> r;
        r.status = Status(quelt_anticoll(link_, address, r.value.data()));
        return r;
    }
    // Wake-up, anticollision and select at every cascade level: the card in the field, selected.
    Result<Card> scan(unsigned address)
    {
        Result<Card> r;
        r.status = Status(
            quelt_scan(link_, address, r.value.atqa.data(), r.value.uid.data(), &r.value.uidLength, &r.value.sak));
        return r;
    }
    // Every frame of this link to `callback` (null: none), as quelt_set_trace says.
    Status setTrace(quelt_trace_callback callback, void *context)
    {
        return Status(quelt_set_trace(link_, callback, context));
    }
    // STATUS_UID_NOT_COMPLETE for a card whose UID needs a further cascade level.
    Status select(unsigned address, const Uid &uid) { return Status(quelt_select(link_, address, uid.data())); }
    Status halt(unsigned address) { return Status(quelt_halt(link_, address)); }
    Status loadKey(unsigned address, const Key &key) { return Status(quelt_load_key(link_, address, key.data())); }
    Status loadKeyFromEE(unsigned address, unsigned selector1, unsigned selector2)
    {
        return Status(quelt_load_key_from_ee(link_, address, selector1, selector2));
    }
    Status storeKeyToEE(unsigned address, unsigned selector1, unsigned selector2, const Key &key)
    {
        return Status(quelt_store_key_to_ee(link_, address, selector1, selector2, key.data()));
    }
    // uid: the card's 4-byte UID, or for a 7-byte UID its last four bytes.
    Status authenticate(unsigned address, KeyType key, unsigned block, const Uid &uid)
    {
        return Status(quelt_authentication(link_, address, static_cast<unsigned>(key), block, uid.data()));
    }

    Result<Block> read(unsigned address, unsigned block)
    {
        Result<Block> r;
        r.status = Status(quelt_read(link_, address, block, 1, r.value.data()));
        return r;
    }
    // N blocks from `block` on, in one frame.
    template <std::size_t N> Status read(unsigned address, unsigned block, std::array<Block, N> &blocks)
    {
        static_assert(N >= 1 && N <= kMaxBlocksPerCall, "one frame carries 1 to 15 blocks");
        static_assert(sizeof blocks == N * sizeof(Block), "the blocks lie end to end");
        return Status(quelt_read(link_, address, block, N, blocks[0].data()));
    }
    Status write(unsigned address, unsigned block, const Block &data)
    {
        return Status(quelt_write(link_, address, block, 1, data.data()));
    }
    template <std::size_t N> Status write(unsigned address, unsigned block, const std::array<Block, N> &blocks)
    {
        static_assert(N >= 1 && N <= kMaxBlocksPerCall, "one frame carries 1 to 15 blocks");
        static_assert(sizeof blocks == N * sizeof(Block), "the blocks lie end to end");
        return Status(quelt_write(link_, address, block, N, blocks[0].data()));
    }

    // Into the card's transfer buffer; the operand travels in the card's byte order (little-endian).
    Status value(unsigned address, ValueOperation operation, unsigned block, std::int32_t operand)
    {
        const auto raw = static_cast<std::uint32_t>(operand);
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
                                       static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 24)};
        return Status(quelt_value(link_, address, static_cast<unsigned>(operation), block, bytes));
    }
    Status transfer(unsigned address, unsigned block) { return Status(quelt_transfer(link_, address, block)); }

    // The C handle, for the quelt_ functions this class does not wrap.
    quelt_link *handle() const { return link_; }

private:
    quelt_link *link_ = nullptr;
};

}  // namespace quelt

#endif /* QUELT_HPP */
