// The card engine's dump loader fed arbitrary file contents (one target per format, named by the file's suffix
// QUELT_DUMP_SUFFIX): quelt_card_image_load must answer success or QUELT_CARD_ERR_FILE, nothing else (an
// exception that escaped the parser shows as QUELT_CARD_ERR_INTERNAL); an image it loads must have the block
// count of its kind and a UID of 4 or 7 bytes, and must come back unchanged, with the same bytes not known, when
// saved in the same format and loaded again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fuzz/expect.h"
#include "quelt_card.h"

using quelt::fuzz::Expect;

namespace {

// A directory of the process's own for the files the loader reads; removed at exit.
struct Scratch {
    std::string dir;
    std::string input;
    std::string output;

    Scratch()
    {
        char name[] = "/tmp/quelt-dump-fuzz-XXXXXX";
        Expect(mkdtemp(name) != nullptr, "a scratch directory");
        dir = name;
        input = dir + "/input" QUELT_DUMP_SUFFIX;
        output = dir + "/output" QUELT_DUMP_SUFFIX;
    }
    ~Scratch()
    {
        unlink(input.c_str());
        unlink(output.c_str());
        rmdir(dir.c_str());
    }
};

Scratch &Files()
{
    static Scratch scratch;
    return scratch;
}

void WriteFile(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    Expect(file != nullptr, "the input file opens");
    Expect(size == 0 || std::fwrite(data, 1, size, file) == size, "the input file is written");
    Expect(std::fclose(file) == 0, "the input file is closed");
}

void PrintMessage()
{
    char message[512];
    quelt_card_message(message, sizeof message);
    std::fprintf(stderr, "%s\n", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Scratch &files = Files();
    WriteFile(files.input, data, size);
    quelt_card_image *image = nullptr;
    int status = quelt_card_image_load(files.input.c_str(), &image);
    if (status == QUELT_CARD_ERR_FILE)
        return 0;
    if (status != QUELT_CARD_OK)
        PrintMessage();
    Expect(status == QUELT_CARD_OK, "a load answers success or QUELT_CARD_ERR_FILE");
    int kind = -1;
    unsigned blocks = 0;
    Expect(quelt_card_image_kind(image, &kind, &blocks) == QUELT_CARD_OK, "the image's kind");
    static const unsigned kBlocks[] = {20, 64, 128, 256};
    Expect(kind >= QUELT_CARD_MINI && kind <= QUELT_CARD_4K && blocks == kBlocks[kind],
           "block count of the card's kind");
    quelt_card_info card{};
    Expect(quelt_card_image_card(image, &card) == QUELT_CARD_OK, "the image's card");
    Expect(card.uid_length == 4 || card.uid_length == 7, "UID size");

    status = quelt_card_image_save(image, files.output.c_str());
    if (status != QUELT_CARD_OK)
        PrintMessage();
    Expect(status == QUELT_CARD_OK, "an image loaded saves in its own format");
    quelt_card_image *again = nullptr;
    status = quelt_card_image_load(files.output.c_str(), &again);
    if (status != QUELT_CARD_OK)
        PrintMessage();
    Expect(status == QUELT_CARD_OK, "an image saved loads again");
    int kindAgain = -1;
    unsigned blocksAgain = 0;
    quelt_card_info cardAgain{};
    Expect(quelt_card_image_kind(again, &kindAgain, &blocksAgain) == QUELT_CARD_OK &&
               quelt_card_image_card(again, &cardAgain) == QUELT_CARD_OK,
           "the image loaded again");
    Expect(kindAgain == kind && blocksAgain == blocks, "kind after a round trip");
    Expect(cardAgain.uid_length == card.uid_length && std::memcmp(cardAgain.uid, card.uid, card.uid_length) == 0,
           "UID after a round trip");
    Expect(std::memcmp(cardAgain.atqa, card.atqa, 2) == 0 && cardAgain.sak == card.sak,
           "ATQA and SAK after a round trip");
    for (unsigned block = 0; block < blocks; ++block) {
        unsigned char bytes[16], bytesAgain[16];
        unsigned unknown = 0, unknownAgain = 0;
        Expect(quelt_card_image_block(image, block, bytes, &unknown) == QUELT_CARD_OK &&
                   quelt_card_image_block(again, block, bytesAgain, &unknownAgain) == QUELT_CARD_OK,
               "every block of the image");
        Expect(unknownAgain == unknown, "bytes not known after a round trip");
        for (unsigned byte = 0; byte < 16; ++byte)
            Expect((unknown >> byte & 1u) || bytes[byte] == bytesAgain[byte], "blocks after a round trip");
    }
    Expect(quelt_card_image_free(again) == QUELT_CARD_OK && quelt_card_image_free(image) == QUELT_CARD_OK,
           "the images are given back");
    return 0;
}
