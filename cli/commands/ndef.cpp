// Commands on the NDEF message of the card in the field: read, write, format, erase and lock. The engine reads
// and writes the directory and the NDEF sectors; the tool turns what the user typed into records and the records
// it reads into lines.
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "card/card_text.h"
#include "card/ndef.h"
#include "cli/card/engine.h"
#include "cli/card/ndef_view.h"
#include "cli/commands/commands.h"
#include "cli/link.h"
#include "cli/output.h"
#include "cli/status.h"
#include "mifare/file_io.h"
#include "mifare/ndef.h"

namespace quelt::cli {

namespace {

using json = nlohmann::ordered_json;

constexpr const char *kLockWarning =
    "ndef lock writes read-only trailers on the directory and on every NDEF sector: no key can write the card's "
    "data or change its keys and access bits again, and this cannot be undone; give --read-only --yes-forever to "
    "do it";
constexpr const char *kKeyBHint =
    "ndef format needs the issuer's key B, which alone may change the directory and the NDEF sectors' trailers "
    "later: give --key-b HEX (12 hex digits of your own choosing; keep them with the card) or one key with "
    "-k B:HEX; the tool has no built-in key B";

// One record of `ndef write`, in the order the options were given.
struct RecordArgument {
    enum class Kind { Uri, Text, Mime } kind;
    std::vector<std::string> values;  // the URI; the text; the MIME type and the file
};

struct ReadCommand {
    bool raw = false;
    std::string output;
};

struct WriteCommand {
    std::vector<RecordArgument> records;
    std::string lang = "en";
    std::string messageFile;
};

struct FormatCommand {
    std::string keyB;
    std::string sectors;
    bool takeUsed = false;
};

struct EraseCommand {
    bool transport = false;
};

struct LockCommand {
    bool readOnly = false;
    bool yesForever = false;
};

// A file of bytes the user names for a record or a message: at most what an NDEF message holds.
std::vector<std::uint8_t> ReadFileBytes(const std::string &path, const std::string &what)
{
    std::string content = WithFile(
        ExitCode::File,
        [&] {
            return mifare::ReadFile(path, {mifare::kMaxNdefMessage, "an NDEF message"});
        },
        what + ": ");
    return {content.begin(), content.end()};
}

// The selected card of an NDEF command, with `keys`; with `publicKeysFirst`, the public keys are tried first on
// each sector, so that a card laid out as phones lay it out opens with one authentication a sector.
struct NdefCard {
    NdefCard(const GlobalOptions &options, KeyChoice keys, bool publicKeysFirst)
        : link(options), session(link.handle(), link.address(), std::move(keys))
    {
        card = session.Select();
        if (publicKeysFirst)
            session.SetKeys(card::WithPublicKeysFirst(session.keys(), mifare::SectorCount(session.Kind())));
    }
    // The keys of the options (the transport key when none), the public keys first.
    explicit NdefCard(const GlobalOptions &options)
        : NdefCard(options, KeysFromOptions(options, TransportKeyCandidates()), true)
    {
    }
    ReaderLink link;
    CardSession session;
    CardInfo card;
};

void RunRead(const GlobalOptions &options, const ReadCommand &command)
{
    // A file that cannot be written is said before the card is read, not after.
    if (!command.output.empty())
        WithFile(ExitCode::File, [&] { mifare::CheckWritable(command.output); });
    NdefCard ndef(options);
    card::NdefCardRead read;
    try {
        read = card::ReadNdef(ndef.session);
    } catch (const card::Error &error) {
        if (error.kind() != card::ErrorKind::NoNdef)
            throw;
        throw Failure(ExitCode::Failure,
                      fmt::format("{}; `quelt ndef format` lays a card out for NDEF", error.what()));
    }
    if (!command.output.empty()) {
        WithFile(ExitCode::File, [&] {
            mifare::WriteFileSafely(command.output, std::string(read.message.begin(), read.message.end()));
        });
        PrintMessage(fmt::format("quelt: {}: the message's {} bytes\n", command.output, read.message.size()));
    }
    if (command.raw) {
        Emit(options.json, {{"message", Hex(read.message)}}, Hex(read.message) + "\n");
        return;
    }
    json document = NdefJson(read.message, read.area, read.capacity);
    document["exchanges"] = ndef.session.exchanges();
    Emit(options.json, document, NdefText(read.message, read.area, read.capacity));
}

std::vector<std::uint8_t> MessageOf(const WriteCommand &command)
{
    if (!command.messageFile.empty()) {
        if (!command.records.empty())
            throw Failure(ExitCode::Usage, "--message is the whole message: give it alone, or records alone");
        std::vector<std::uint8_t> message = ReadFileBytes(command.messageFile, "--message");
        try {
            mifare::DecodeNdefMessage(message.data(), message.size());
        } catch (const mifare::NdefError &error) {
            throw Failure(ExitCode::Usage, fmt::format("--message: {}: {}", command.messageFile, error.what()));
        }
        return message;
    }
    if (command.records.empty())
        throw Failure(ExitCode::Usage, "ndef write: give the records (--uri, --text, --mime) or --message FILE");
    std::vector<mifare::NdefRecord> records;
    for (const RecordArgument &record : command.records) {
        try {
            switch (record.kind) {
            case RecordArgument::Kind::Uri:
                records.push_back(mifare::MakeUriRecord(record.values.at(0)));
                break;
            case RecordArgument::Kind::Text:
                records.push_back(mifare::MakeTextRecord({record.values.at(0), command.lang, false}));
                break;
            case RecordArgument::Kind::Mime:
                if (record.values.size() != 2 || record.values[0].empty() || record.values[0].size() > 255)
                    throw Failure(
                        ExitCode::Usage,
                        "--mime takes a MIME type (1 to 255 bytes) and a file: --mime text/vcard card.vcf");
                records.push_back({mifare::kTnfMedia,
                                   {record.values[0].begin(), record.values[0].end()},
                                   {},
                                   ReadFileBytes(record.values[1], "--mime")});
                break;
            }
        } catch (const std::invalid_argument &error) {
            throw Failure(ExitCode::Usage, fmt::format("ndef write: {}", error.what()));
        }
    }
    std::vector<std::uint8_t> message = mifare::EncodeNdefMessage(records);
    if (message.size() > mifare::kMaxNdefMessage)
        throw Failure(ExitCode::Usage,
                      fmt::format("ndef write: a message of {} bytes; an NDEF message holds at most {}",
                                  message.size(), mifare::kMaxNdefMessage));
    return message;
}

void RunWrite(const GlobalOptions &options, const WriteCommand &command)
{
    std::vector<std::uint8_t> message = MessageOf(command);
    NdefCard ndef(options);
    card::NdefWriteOutcome outcome = card::WriteNdef(ndef.session, message);
    if (!outcome.written)
        throw Failure(
            ExitCode::Usage,
            fmt::format("ndef write: the message of {} bytes does not fit the card's NDEF sectors: {} bytes "
                        "fit; nothing written",
                        message.size(), outcome.capacity));
    Emit(
        options.json,
        {{"bytes", message.size()}, {"capacity", outcome.capacity}, {"exchanges", ndef.session.exchanges()}},
        fmt::format("wrote an NDEF message of {} bytes to UID {} (its NDEF sectors hold up to {}); {} exchanges\n",
                    message.size(), Hex(ndef.card.uid), outcome.capacity, ndef.session.exchanges()));
}

// The key B of a format: --key-b, else the one key B among the keys the user gave.
Key FormatKeyB(const GlobalOptions &options, const FormatCommand &command)
{
    if (!command.keyB.empty())
        return ParseKey(command.keyB, "--key-b");
    std::vector<Key> given;
    for (const std::string &entry : options.keys)
        if (entry.size() > 2 && (entry[0] == 'B' || entry[0] == 'b') && entry[1] == ':')
            given.push_back(ParseKey(entry.substr(2), "--key"));
    given.erase(std::unique(given.begin(), given.end()), given.end());
    if (given.size() == 1)
        return given[0];
    throw Failure(ExitCode::Usage, given.empty() ? kKeyBHint
                                                 : "ndef format: several keys B given with -k; name the one the "
                                                   "card is to keep with --key-b HEX");
}

void RunFormat(const GlobalOptions &options, const FormatCommand &command)
{
    card::NdefFormat format;
    format.keyB = FormatKeyB(options, command);
    if (!command.sectors.empty())
        for (unsigned sector : ParseNumberList(command.sectors, 1, 39, "--sectors"))
            format.sectors.push_back(sector);
    format.takeUsed = command.takeUsed;
    // The keys given, then the transport key (a blank card), the public keys and the new key B (a card
    // formatted before).
    KeyChoice keys = KeysFromOptions(options, TransportKeyCandidates());
    for (const card::KeyCandidate &transport : TransportKeyCandidates())
        keys.Add(transport);
    keys.Add({KeyType::A, card::kMadKeyA});
    keys.Add({KeyType::A, card::kNdefKeyA});
    keys.Add({KeyType::B, format.keyB});
    NdefCard ndef(options, std::move(keys), false);
    card::NdefFormatOutcome outcome = card::FormatNdef(ndef.session, format);
    for (const std::string &skipped : outcome.skipped)
        PrintMessage(fmt::format("quelt: note: {}\n", skipped));
    std::vector<unsigned> sectors(outcome.formatted.begin(), outcome.formatted.end());
    Emit(options.json,
         {{"sectors", outcome.formatted}, {"skipped", outcome.skipped}, {"exchanges", ndef.session.exchanges()}},
         fmt::format("formatted UID {} for NDEF: the directory and {} (key A {}, key B as given), the empty "
                     "message; {} exchanges\n",
                     Hex(ndef.card.uid), "sector" + card::BlockList(sectors).substr(5), Hex(card::kNdefKeyA),
                     ndef.session.exchanges()));
}

void RunErase(const GlobalOptions &options, const EraseCommand &command)
{
    NdefCard ndef(options);
    card::EraseNdef(ndef.session, command.transport);
    Emit(options.json, {{"transport", command.transport}, {"exchanges", ndef.session.exchanges()}},
         command.transport
             ? fmt::format("UID {}: the NDEF sectors are back in transport configuration and free in "
                           "the directory; {} exchanges\n",
                           Hex(ndef.card.uid), ndef.session.exchanges())
             : fmt::format("UID {}: the NDEF message is empty; {} exchanges\n", Hex(ndef.card.uid),
                           ndef.session.exchanges()));
}

void RunLock(const GlobalOptions &options, const LockCommand &command)
{
    if (!command.readOnly || !command.yesForever)
        throw Failure(ExitCode::Usage, kLockWarning);
    NdefCard ndef(options);
    card::LockNdef(ndef.session, card::kLockConfirmation);
    Emit(options.json, {{"readOnly", true}, {"exchanges", ndef.session.exchanges()}},
         fmt::format("UID {}: the NDEF message and the directory are read-only for good; {} exchanges\n",
                     Hex(ndef.card.uid), ndef.session.exchanges()));
}

}  // namespace

void AddNdefCommands(CLI::App &app, const GlobalOptions &options, CommandTable &table)
{
    CLI::App *ndef = app.add_subcommand(
        "ndef", "NDEF messages as phones read and write them: read, write, format, erase, lock");
    ndef->require_subcommand(1);

    auto read = std::make_shared<ReadCommand>();
    CLI::App *readCommand = ndef->add_subcommand(
        "read", "Read the NDEF message (public keys first, then the keys given): its records, one a line");
    readCommand->add_flag("--raw", read->raw, "print the message's bytes in hex instead of its records");
    readCommand->add_option("-o,--output", read->output,
                            "also save the message's bytes as a file, as `ndef write --message` takes it");
    table[readCommand] = [&options, read] { RunRead(options, *read); };

    auto write = std::make_shared<WriteCommand>();
    CLI::App *writeCommand = ndef->add_subcommand(
        "write", "Write an NDEF message of the records given, in their order (length 0 first, the real length "
                 "last); one that does not fit says how many bytes do");
    auto add = [write](RecordArgument::Kind kind) {
        return [write, kind](const std::vector<std::string> &values) { write->records.push_back({kind, values}); };
    };
    writeCommand
        ->add_option_function<std::vector<std::string>>(
            "--uri", add(RecordArgument::Kind::Uri), "a URI record: https://example.com, tel:+49..., mailto:...")
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("URI");
    writeCommand
        ->add_option_function<std::vector<std::string>>("--text", add(RecordArgument::Kind::Text),
                                                        "a text record (UTF-8)")
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("TEXT");
    writeCommand->add_option("--lang", write->lang, "the language of the text records (IANA code)")
        ->capture_default_str();
    writeCommand
        ->add_option_function<std::vector<std::string>>("--mime", add(RecordArgument::Kind::Mime),
                                                        "a MIME record: its type and the file of its bytes")
        ->type_size(2)
        ->trigger_on_parse()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("TYPE FILE");
    writeCommand->add_option("--message", write->messageFile,
                             "a whole NDEF message: a file of its bytes, as `ndef read -o` saves it");
    table[writeCommand] = [&options, write] { RunWrite(options, *write); };

    auto format = std::make_shared<FormatCommand>();
    CLI::App *formatCommand = ndef->add_subcommand(
        "format", "Lay the card out for NDEF: the directory (key A A0A1A2A3A4A5), NDEF sectors (key A "
                  "D3F7D3F7D3F7), the empty message; key B is yours: --key-b or -k B:KEY");
    formatCommand
        ->add_option("--key-b", format->keyB, "the issuer's key B of every sector formatted (12 hex digits)")
        ->type_name("HEX");
    formatCommand
        ->add_option("--sectors", format->sectors,
                     "the NDEF sectors, e.g. 1-4 (default: all but the "
                     "directory's)")
        ->type_name("LIST");
    formatCommand->add_flag("--take-used", format->takeUsed,
                            "format sectors the directory gives another application too");
    table[formatCommand] = [&options, format] { RunFormat(options, *format); };

    auto erase = std::make_shared<EraseCommand>();
    CLI::App *eraseCommand = ndef->add_subcommand("erase", "Empty the NDEF message");
    eraseCommand->add_flag("--transport", erase->transport,
                           "return the NDEF sectors to transport configuration and free them in the directory "
                           "(needs their key B)");
    table[eraseCommand] = [&options, erase] { RunErase(options, *erase); };

    auto lock = std::make_shared<LockCommand>();
    CLI::App *lockCommand = ndef->add_subcommand(
        "lock", "Make the NDEF message and the directory read-only for good (needs key B); this cannot be undone");
    lockCommand->add_flag("--read-only", lock->readOnly, "what lock does: the card becomes read-only");
    lockCommand->add_flag("--yes-forever", lock->yesForever, "the confirmation that it cannot be undone");
    table[lockCommand] = [&options, lock] { RunLock(options, *lock); };
}

}  // namespace quelt::cli
