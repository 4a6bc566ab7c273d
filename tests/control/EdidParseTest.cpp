// EDID checks and descriptions: truth tables over sizes, header, extension
// flag and checksums, descriptions of built images, hostile images, and a
// cross-check of each built image against edid-decode.

#include "EdidFixture.h"
#include "RealPeer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <unistd.h>

using namespace EdidFixture;
using E = EdidController;

namespace {

// One row of the truth table: an image and the verdict expected of each of the three separate
// checks. The verdict of IsEdidValid has no field, since the test derives it as the AND of the
// three, so a row cannot contradict itself.
struct CheckCase {
    const char* name;
    Bytes image;
    bool header, extension, checksum;
};

// The image comes in by value, so the caller's copy stays as it was. Nothing is sealed again:
// growing appends zeros after the old checksum, and cutting to 127 bytes drops the checksum byte
// itself.
Bytes Resized(Bytes e, size_t n)
{
    e.resize(n, 0);
    return e;
}

// Changes one byte of a copy. By default the blocks are sealed again, so a row about the header or
// the extension count fails on that field and not on the checksum too. Rows about a checksum must
// pass false, because Seal() would recompute byte 127 or 255 and undo the change.
Bytes Poked(Bytes e, size_t at, unsigned char value, bool seal = true)
{
    e[at] = value;
    if (seal)
        Seal(e);
    return e;
}

} // namespace

TEST(EdidChecks, SizesHeaderExtensionFlagAndChecksums)
{
    const Bytes base = Base();
    const Bytes full = WithExtension(base, DisplayBlocks());
    // Byte 126 has to equal the number of 128-byte blocks after the base: with 128 bytes the value
    // 1 fails, with 256 bytes both 0 and 2 fail. The rows of a wrong size expect false from all
    // three checks, even where the header bytes are intact. In the checksum rows the sum is off by
    // one in either direction; the conversion to a byte wraps, so 255 + 1 gives 0 and still
    // differs.
    const CheckCase cases[] = {
        {"base block", base, true, true, true},
        {"base and extension", full, true, true, true},
        {"129 bytes", Resized(base, 129), false, false, false},
        {"127 bytes", Resized(base, 127), false, false, false},
        {"empty", {}, false, false, false},
        {"header byte 0 wrong", Poked(base, 0, 0x01), false, true, true},
        {"header byte 7 wrong", Poked(base, 7, 0xFF), false, true, true},
        {"128 bytes with one extension", Poked(base, 126, 1), true, false, true},
        {"256 bytes with two extensions", Poked(full, 126, 2), true, false, true},
        {"256 bytes without extension", Poked(full, 126, 0), true, false, true},
        {"base checksum off", Poked(base, 127, base[127] + 1, false), true, true, false},
        {"extension checksum off", Poked(full, 255, full[255] + 1, false), true, true, false},
        {"base of extended image off", Poked(full, 127, full[127] - 1, false), true, true, false},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const E::Image image = Slice(c.image);
        EXPECT_EQ(E::IsHeaderValid(image), c.header);
        EXPECT_EQ(E::IsExtenstionFlagValid(image), c.extension);
        EXPECT_EQ(E::IsCheckSumValid(image), c.checksum);
        EXPECT_EQ(E::IsEdidValid(image), c.header && c.extension && c.checksum);
    }
    EXPECT_TRUE(E::IsBlockSizeValid(128));
    EXPECT_TRUE(E::IsBlockSizeValid(256));
    // 384 bytes is a whole number of blocks and is refused all the same: one extension is the
    // limit.
    for (uint64_t size : {0ULL, 127ULL, 129ULL, 255ULL, 257ULL, 384ULL})
        EXPECT_FALSE(E::IsBlockSizeValid(size)) << size;
}

TEST(EdidChecks, ChecksumArithmetic)
{
    // An extension block whose first 127 bytes sum to 5 and whose last byte
    // is 251 holds; a block summing to a multiple of 256 holds.
    Bytes e = Base();
    e.resize(256, 0);
    e[126] = 1;
    // Sealed while the extension is still all zeros, which fixes the checksum of the base block
    // with byte 126 already set. The extension's bytes are written after this, so its 251 comes
    // from the test and not from Seal().
    Seal(e);
    e[128] = 2, e[129] = 3;
    e[255] = 251;
    const E::Image image = Slice(e);
    // The range is half-open and its last byte, the checksum's own place, stays out of the sum:
    // bytes 128 to 254 add up to 2 + 3 = 5, and 256 - 5 = 251. Were byte 255 included, the result
    // would be 0.
    EXPECT_EQ(E::CalculateCheckSum(image, 128, 256), 251);
    EXPECT_TRUE(E::IsCheckSumValid(image));
    Bytes zeros(128, 0);
    // A sum of 0 must give 0, not 256: the difference from 256 is itself reduced modulo 256.
    EXPECT_EQ(E::CalculateCheckSum(Slice(zeros), 0, 128), 0);
    // The checksum check does not look at the header: 128 zeros pass it although they are no EDID.
    EXPECT_TRUE(E::IsCheckSumValid(Slice(zeros)));
    // Fewer than two bytes in the range, or a range past the image: 0.
    EXPECT_EQ(E::CalculateCheckSum(image, 10, 11), 0);
    // The image has 256 bytes, so a range up to 300 is refused as a whole and not cut to what
    // exists.
    EXPECT_EQ(E::CalculateCheckSum(image, 200, 300), 0);
}

// The comparison is case-sensitive and looks at what follows the last dot. A name that is nothing
// but ".bin" counts, while "bin" without a dot does not.
TEST(EdidChecks, FileExtensionBin)
{
    const std::pair<const char*, bool> cases[] = {{"a.bin", true},      {".bin", true},  {"x.y.bin", true},
                                                  {"a.BIN", false},     {"a.bin.txt", false}, {"bin", false},
                                                  {"a.", false},        {"", false},     {"a.bi", false}};
    for (const auto& c : cases)
        EXPECT_EQ(E::IsFileExtensionBin(c.first), c.second) << c.first;
}

TEST(EdidDescription, BuiltImages)
{
    struct Case {
        const char* name;
        Bytes image;
        E::EdidInfo_t info;
    };
    // A text descriptor takes the place of the detailed timing at byte 54. Its first two bytes,
    // the pixel clock of a timing, are zero, which marks it as no timing.
    Bytes noTiming = Base();
    PutText(noTiming, 54, 0xFE, "text\n        ");
    Seal(noTiming);
    // The same text under tag 0xFE instead of 0xFC: the product name has to be found by its tag,
    // not by its position.
    Bytes noName = Base();
    PutText(noName, 72, 0xFE, "MONITOR\n     ");
    Seal(noName);
    // All 13 bytes are used and no line feed ends the name, so reading has to stop at the field's
    // length.
    Bytes fullName = Base();
    PutText(fullName, 72, 0xFC, "ABCDEFGHIJKLM");
    Seal(fullName);
    // An empty audio block, then one with DTS: the basic-audio flag decides.
    const Bytes emptyAudio = {0x20, 0x23, 0x3D, 0x07, 0x50};
    // Header 0x23 is tag 1 (audio) with 3 bytes of payload. In the first of them, bits 3 to 6 are
    // the format code and bits 0 to 2 the channels less one: 0x3F gives code 7, DTS, and 7 + 1 = 8
    // channels. The 0x15 of DisplayBlocks() gives code 2, AC3, and 6 channels.
    const Bytes dts8 = {0x23, 0x3F, 0x07, 0x50};
    // Codes 0 and 15 name no format here. WithExtension() sets the basic-audio bit by default
    // (0x41 contains 0x40), yet these rows expect "--": a block with an unknown code does not fall
    // back to "LPCM 2ch".
    const Bytes code0 = {0x23, 0x05, 0x07, 0x50};
    const Bytes code15 = {0x23, 0x7D, 0x07, 0x50};
    const Bytes colorimetryOnly = {0xE3, 0x05, 0x03, 0x00};
    // Tag 7 with extended tag 7. Either this or extended tag 6, the static metadata in
    // DisplayBlocks(), is enough for "HDR".
    const Bytes dynamicHdr = {0xE2, 0x07, 0x00};
    // The rate is the pixel clock over the totals: 148500000 / (2200 x 1125) = 60. For the
    // interlaced timing it is 74250000 / (2200 x 562), about 60.05, rounded to 60; the height
    // stays that of one field, 540. An image of a wrong size gives "--" in each field, where a
    // valid one without HDR gives "Non-HDR".
    const Case cases[] = {
        {"base block", Base(), {"QRL", "1A2B", "1920x1080p 60Hz", "--", "MONITOR", "Non-HDR"}},
        {"interlaced", Base(true), {"QRL", "1A2B", "1920x540i 60Hz", "--", "MONITOR", "Non-HDR"}},
        {"display", WithExtension(Base(), DisplayBlocks()),
         {"QRL", "1A2B", "1920x1080p 60Hz", "AC3 6ch", "MONITOR", "HDR"}},
        {"no timing descriptor", noTiming, {"QRL", "1A2B", "--", "--", "MONITOR", "Non-HDR"}},
        {"no name descriptor", noName, {"QRL", "1A2B", "1920x1080p 60Hz", "--", "--", "Non-HDR"}},
        {"name without line feed", fullName, {"QRL", "1A2B", "1920x1080p 60Hz", "--", "ABCDEFGHIJKLM", "Non-HDR"}},
        {"empty audio block, basic audio", WithExtension(Base(), emptyAudio, 0x40),
         {"QRL", "1A2B", "1920x1080p 60Hz", "LPCM 2ch", "MONITOR", "Non-HDR"}},
        {"empty audio block, no basic audio", WithExtension(Base(), emptyAudio, 0x00),
         {"QRL", "1A2B", "1920x1080p 60Hz", "--", "MONITOR", "Non-HDR"}},
        {"no audio block, basic audio", WithExtension(Base(), colorimetryOnly, 0x40),
         {"QRL", "1A2B", "1920x1080p 60Hz", "LPCM 2ch", "MONITOR", "Non-HDR"}},
        {"DTS 8ch", WithExtension(Base(), dts8), {"QRL", "1A2B", "1920x1080p 60Hz", "DTS 8ch", "MONITOR", "Non-HDR"}},
        {"format code 0", WithExtension(Base(), code0), {"QRL", "1A2B", "1920x1080p 60Hz", "--", "MONITOR", "Non-HDR"}},
        {"format code 15", WithExtension(Base(), code15),
         {"QRL", "1A2B", "1920x1080p 60Hz", "--", "MONITOR", "Non-HDR"}},
        {"dynamic HDR", WithExtension(Base(), dynamicHdr, 0),
         {"QRL", "1A2B", "1920x1080p 60Hz", "--", "MONITOR", "HDR"}},
        {"129 bytes", Resized(Base(), 129), {"--", "--", "--", "--", "--", "--"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const E::EdidInfo_t info = E::GetInfoFromEdid(Slice(c.image));
        EXPECT_EQ(info.manufacturerName, c.info.manufacturerName);
        EXPECT_EQ(info.productCode, c.info.productCode);
        EXPECT_EQ(info.nativeFormat, c.info.nativeFormat);
        EXPECT_EQ(info.audioInfo, c.info.audioInfo);
        EXPECT_EQ(info.productName, c.info.productName);
        EXPECT_EQ(info.hdrSupport, c.info.hdrSupport);
    }
}

TEST(EdidDescription, ProductCodeAndZeroTotals)
{
    Bytes e = Base();
    // The low byte is stored first, so AB 0C reads as 0x0CAB, printed in capitals and padded to
    // four digits. The image is not sealed again, since the single getters answer without a
    // matching checksum.
    e[10] = 0xAB, e[11] = 0x0C;
    EXPECT_EQ(E::GetProductCode(Slice(e)), "0CAB");
    // A timing whose totals are zero gives no rate.
    PutTiming(e, 54, 14850, 0, 0, 1080, 45, false);
    EXPECT_EQ(E::GetNativeFormat(Slice(e)), "--");
    // The other factor of the frame size: here the vertical total is zero, above it was the
    // horizontal one. Either would make the rate a division by zero.
    PutTiming(e, 54, 14850, 1920, 280, 0, 0, false);
    EXPECT_EQ(E::GetNativeFormat(Slice(e)), "--");
}

// Walks of the data block collection stay inside the image: under ASan a
// read past it fails the test.
TEST(EdidDescription, HostileImagesAreReadInsideTheImage)
{
    struct Case {
        const char* name;
        Bytes image;
        const char* audio;
        const char* hdr;
    };
    // Byte 130 is the offset, counted from the start of the extension, at which the data blocks
    // end; they begin at offset 4. It is overwritten after WithExtension() has sealed the image,
    // so the checksum no longer matches, and the rows show that a description is given regardless.
    auto withD = [](Bytes blocks, unsigned char d, unsigned char flags) {
        Bytes e = WithExtension(Base(), blocks, flags);
        e[130] = d;
        return e;
    };
    // 123 bytes fill the extension from byte 132 up to its checksum. Each 0xE3 read as a header
    // claims 3 bytes, so a walk moves by 4 and meets its last header at 252; the next would be at
    // 256, the first byte past the image.
    Bytes fill(123, 0xE3); // every byte a block header running on
    // With an offset of 0, 3 or 4 there is no collection, so the AC3 and HDR blocks lying in the
    // image must not be found, while the basic-audio bit in byte 131 still counts. A block that
    // claims more than the collection holds is ignored: 0x3F claims 31 bytes where 1 is left, and
    // 0xE3 claims 3 where 2 are left.
    const Case cases[] = {
        {"d 255, blocks to the end", withD(fill, 255, 0x40), "LPCM 2ch", "Non-HDR"},
        {"d 200, audio block at the end", withD(Bytes(119, 0x00), 200, 0x00), "--", "Non-HDR"},
        {"d 0", withD(DisplayBlocks(), 0, 0x40), "LPCM 2ch", "Non-HDR"},
        {"d 3", withD(DisplayBlocks(), 3, 0x00), "--", "Non-HDR"},
        {"d 4", withD(DisplayBlocks(), 4, 0x00), "--", "Non-HDR"},
        {"audio block past the collection", withD({0x3F, 0x15}, 6, 0x00), "--", "Non-HDR"},
        {"HDR block past the collection", withD({0xE3, 0x06, 0x05}, 7, 0x00), "--", "Non-HDR"},
        {"128 bytes, byte 126 = 1", Poked(Base(), 126, 1), "--", "Non-HDR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy: ASan sees any read past its end.
        const E::EdidInfo_t info = E::GetInfoFromEdid(Slice(c.image));
        EXPECT_EQ(info.audioInfo, c.audio);
        EXPECT_EQ(info.hdrSupport, c.hdr);
    }
    // A zero-length extended-tag block at the end of a full collection.
    Bytes tail = WithExtension(Base(), Bytes(122, 0x00), 0x00);
    // The 122 zeros gave an offset of 126; 127 takes in byte 254 as well, the last one before the
    // checksum. The header 0xE0 put there has length 0, so there is no extended tag to read, and
    // the byte after it belongs to no block.
    tail[130] = 127;
    tail[254] = 0xE0;
    EXPECT_EQ(E::GetHdrSupport(Slice(tail)), "Non-HDR");
}

// edid-decode reads every built image: no conformity failure, and what it
// reports agrees with the description.
TEST(EdidDescription, AgreesWithEdidDecode)
{
    std::string version;
    if (TestSupport::RunPeer({"edid-decode", "--version"}, version) < 0 || version.empty())
        GTEST_SKIP() << "edid-decode is missing: the cross-check needs it (scripts/install-deps)";
    // Maps the tool's format names to the ones used in the descriptions. A name not listed fails
    // the lookup check below instead of being compared.
    const std::map<std::string, std::string> formatNames = {{"AC-3", "AC3"}, {"DTS", "DTS"}, {"Linear PCM", "LPCM"}};
    const std::pair<const char*, Bytes> images[] = {
        {"base block", Base()},
        {"interlaced", Base(true)},
        {"display", WithExtension(Base(), DisplayBlocks())},
        {"interlaced display", WithExtension(Base(true), DisplayBlocks())},
    };
    // mkdtemp() writes the final name into this array, so it cannot be a string literal.
    char dir[] = "/tmp/edidXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const auto& image : images) {
        SCOPED_TRACE(image.first);
        const std::string path = std::string(dir) + "/edid.bin";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the tool opens the file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.second.data()), image.second.size());
        std::string out;
        ASSERT_EQ(TestSupport::RunPeer({"edid-decode", "-c", path}, out), 0);
        EXPECT_NE(out.find("EDID conformity: PASS"), std::string::npos) << out;
        const E::EdidInfo_t info = E::GetInfoFromEdid(Slice(image.second));
        // The matches point into the tool's output, so that string must stay unchanged while they
        // are read.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Manufacturer: (\w+))")));
        EXPECT_EQ(m[1], info.manufacturerName);
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Model: (\d+))")));
        char code[8];
        // The tool prints the code in decimal, the description in hexadecimal: 6699 becomes
        // "1A2B".
        std::snprintf(code, sizeof code, "%04X", std::stoi(m[1]));
        EXPECT_EQ(code, info.productCode);
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Display Product Name: '([^']*)')")));
        EXPECT_EQ(m[1], info.productName);
        // The preferred timing: edid-decode counts the frame's lines, the
        // description an interlaced field's.
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(DTD 1:\s+(\d+)x(\d+)(i?)\s+([0-9.]+) Hz)")));
        const bool interlaced = m[3] == "i";
        const int lines = std::stoi(m[2]) / (interlaced ? 2 : 1);
        EXPECT_EQ(m[1].str() + "x" + std::to_string(lines) + (interlaced ? "i " : "p ") +
                      std::to_string(std::lround(std::stod(m[4]))) + "Hz",
                  info.nativeFormat);
        // The search fails for the base-only images, which have neither an audio block nor a
        // basic-audio bit, hence "--" in the other branch.
        if (std::regex_search(out, m, std::regex(R"(Audio Data Block:\s+([^:\n]+):\s+Max channels: (\d+))"))) {
            ASSERT_TRUE(formatNames.count(m[1]));
            EXPECT_EQ(formatNames.at(m[1]) + " " + m[2].str() + "ch", info.audioInfo);
        } else {
            EXPECT_EQ(info.audioInfo, "--");
        }
        const bool hdr = out.find("HDR Static Metadata Data Block") != std::string::npos ||
                         out.find("HDR Dynamic Metadata Data Block") != std::string::npos;
        EXPECT_EQ(info.hdrSupport, hdr ? "HDR" : "Non-HDR");
        // rmdir() removes a directory only when it is empty, so each pass takes its file away.
        std::remove(path.c_str());
    }
    rmdir(dir);
}
