// Conversion of the bridge chips' image files.

#include "lontium/DataConvertor.h"

#include "Capture.h"
#include "HexRecords.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Data record count 0, address 0, type 1; the bytes sum to 1, so the checksum is 0x100 - 1 = FF.
// With its newline it is 12 characters long, the size that the open-failure test expects in the
// printed text.
const std::string END = ":00000001FF\n";

// Reads a fixture from the host's own file system, past the temporary root. A file that cannot be
// opened gives an empty string, so callers have to check for that.
std::string HostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs each conversion below a fresh temporary root: the text goes in as a board file, HexToBin
// converts it, and the binary is read back for comparison. What was printed stays in the fixture
// until the next conversion.
class Convertor : public ::testing::Test {
protected:
    // HexToBin does not create the directory of its output, as the /nodir case below shows, so
    // /tmp has to exist before the first conversion.
    void SetUp() override { root.Write("/tmp/.keep", ""); }

    // Converts the text; result and binary file contents.
    int Convert(const std::string& text, std::string& bin)
    {
        root.Write("/srv/lontium/image.hex", text);
        int result = 0;
        // The result leaves the lambda by reference, because CaptureLontium returns the printed
        // text and not what the call returns.
        printed = CaptureLontium([&] { result = convertor.HexToBin("/srv/lontium/image.hex", "/tmp/image.bin"); });
        // bin is replaced after a failure too, so a caller finds it empty when no image was
        // written.
        bin = root.Read("/tmp/image.bin");
        return result;
    }

    TestSupport::TempRoot root;
    DataConvertor convertor;
    std::string printed;
};

} // namespace

TEST_F(Convertor, HexToBinMatchesObjcopyOnItsFixtures)
{
    // Each name stands for a pair of fixtures: the .hex input and the .ref binary that the
    // conversion has to reproduce byte for byte.
    for (const char* name : {"plain", "gaps", "linear", "segment"}) {
        const std::string fixtures = QRL_HEX_FIXTURES;
        const std::string reference = HostFile(fixtures + "/" + name + ".ref");
        // Stops here when the reference cannot be read; an empty reference would otherwise be
        // compared as if it were a real image.
        ASSERT_FALSE(reference.empty()) << name;
        std::string bin;
        EXPECT_EQ(static_cast<int>(reference.size()), Convert(HostFile(fixtures + "/" + name + ".hex"), bin)) << name;
        // Compared with == inside EXPECT_TRUE so that a mismatch reports the two sizes and does
        // not dump both binaries.
        EXPECT_TRUE(bin == reference) << name << ": " << bin.size() << " bytes against " << reference.size();
    }
}

TEST_F(Convertor, ImagesStartAtZeroWithGapsOfFF)
{
    // HexToBin returns the image size, counted from address 0 and not from the first record. Four
    // bytes at 0x100 therefore give 256 bytes of FF plus 4, a result of 260. In the overlap case
    // the record at 0xF8 replaces one byte of the sixteen from 0xF0: 240 FF, 8 AA, one 55 and 7 AA
    // make 256 bytes.
    const struct {
        const char* name;
        std::string text;
        std::string image;
    } cases[] = {
        {"16 bytes at 0 and 4 at 0x10", HexRecord(0, 0, Bytes(16)) + HexRecord(0x10, 0, Bytes(4, 16)) + END,
         std::string(reinterpret_cast<const char*>(Bytes(20).data()), 20)},
        {"4 bytes at 0x100", HexRecord(0x100, 0, Bytes(4, 1)) + END, std::string(256, '\xFF') + "\x01\x02\x03\x04"},
        {"overlapping records, the later wins and nothing overruns",
         HexRecord(0xF0, 0, std::vector<unsigned char>(16, 0xAA)) + HexRecord(0xF8, 0, {0x55}) + END,
         std::string(0xF0, '\xFF') + std::string(8, '\xAA') + "\x55" + std::string(7, '\xAA')},
        {"CR LF lines, lower-case digits, text after the end ignored",
         ":020000001234b8\r\n:00000001FF\r\ngarbage:0400000001", "\x12\x34"},
        {"start address records carry no data", HexRecord(0, 5, {0, 0, 1, 0}) + HexRecord(0, 0, {7}) + END, "\x07"},
        {"no data", END, ""},
    };
    for (const auto& c : cases) {
        std::string bin;
        // A file with nothing but the end record is valid: the result is 0 and the image is empty.
        EXPECT_EQ(static_cast<int>(c.image.size()), Convert(c.text, bin)) << c.name;
        EXPECT_TRUE(bin == c.image) << c.name;
    }
}

TEST_F(Convertor, AnyFaultInTheTextFailsAndWritesNoImage)
{
    const std::string good = HexRecord(0, 0, Bytes(4));
    std::string badChecksum = good;
    // The last character is the newline, so size() - 2 is the final checksum digit. The bytes 04,
    // 00, 01, 02, 03 add up to 0x0A and give F6; flipping the lowest bit of the digit 6 makes it
    // F7.
    badChecksum[badChecksum.size() - 2] ^= 1;
    // Each text breaks one rule. For the two range cases, the type 4 record with 0x0010 sets the
    // base to 0x100000, and the type 2 record with 0xFFFF sets it to 0xFFFF0, so that offset
    // 0xFFF0 lands at 0x10FFE0. Both lie at or above 1 MiB and are refused.
    const struct {
        const char* name;
        std::string text;
        int result;
    } cases[] = {
        {"no end-of-file record", good, DataConvertor::NO_END_RECORD},
        {"checksum", badChecksum + END, DataConvertor::BAD_RECORD},
        {"byte count above the data", ":05000000010203F2\n" + END, DataConvertor::BAD_RECORD},
        {"odd number of digits", ":0100000001FE0\n" + END, DataConvertor::BAD_RECORD},
        {"not a hexadecimal digit", ":01000000G1FE\n" + END, DataConvertor::BAD_RECORD},
        {"text between records", good + "junk\n" + END, DataConvertor::BAD_RECORD},
        {"unknown record type", HexRecord(0, 6, {1}) + END, DataConvertor::BAD_RECORD},
        {"end-of-file record elsewhere", HexRecord(0x10, 1, {}) + END, DataConvertor::BAD_RECORD},
        {"address record of the wrong size", HexRecord(0, 4, {0, 0, 0}) + END, DataConvertor::BAD_RECORD},
        {"address record with an address", HexRecord(2, 2, {0, 1}) + END, DataConvertor::BAD_RECORD},
        {"end-of-file record checksum", good + ":00000001FE\n", DataConvertor::BAD_RECORD},
        {"record beyond the largest image", HexRecord(0, 4, {0x00, 0x10}) + HexRecord(0, 0, {1}) + END,
         DataConvertor::BAD_RECORD},
        {"segment beyond the largest image", HexRecord(0, 2, {0xFF, 0xFF}) + HexRecord(0xFFF0, 0, Bytes(32)) + END,
         DataConvertor::BAD_RECORD},
    };
    for (const auto& c : cases) {
        // Starts with text so that the empty string expected below has to come from the
        // conversion.
        std::string bin = "not converted";
        EXPECT_EQ(c.result, Convert(c.text, bin)) << c.name;
        EXPECT_EQ("", bin) << c.name;
    }
    // The loop leaves only the output of its last case in printed, so the text without an end
    // record is converted once more to check its message.
    std::string bin;
    Convert(good, bin);
    EXPECT_NE(std::string::npos, printed.find("Error: unable to find \":00000001\" fail!\n")) << printed;
}

TEST_F(Convertor, FilesThatCannotBeOpened)
{
    int result = 0;
    EXPECT_EQ("Error: Open hexfile fail!\n",
              CaptureLontium([&] { result = convertor.HexToBin("/srv/lontium/none.hex", "/tmp/x.bin"); }));
    EXPECT_EQ(DataConvertor::FILE_ERROR, result);
    root.Write("/srv/lontium/a.hex", END);
    // The size line comes first because the input is read before the output file is opened.
    std::string out = CaptureLontium([&] { result = convertor.HexToBin("/srv/lontium/a.hex", "/nodir/x.bin"); });
    EXPECT_EQ("hex file size=12\nError: Open binfile fail!\n", out);
    EXPECT_EQ(DataConvertor::FILE_ERROR, result);
}

TEST_F(Convertor, TxtToBinReadsHexadecimalPairs)
{
    // Pairs are read with a 0x or 0X prefix or without one, in either letter case, and blanks
    // around them do not matter. Text that is not a pair can still yield a 0 byte, and the result
    // counts the bytes written.
    root.Write("/srv/edid.txt", "0x01, 02 ,A\tzz\n0XfF,0x1");
    int result = 0;
    EXPECT_EQ("realsize=4\n", CaptureLontium([&] { result = convertor.TxtToBin("/srv/edid.txt", "/tmp/edid.bin"); }));
    EXPECT_EQ(4, result);
    // The length is given explicitly, since the 00 byte would otherwise end the string after two
    // characters.
    EXPECT_EQ(std::string("\x01\x02\x00\xFF", 4), root.Read("/tmp/edid.bin"));

    std::string full;
    // Exactly 5,120 pairs still fit, and the comma after the last one adds no byte. The "CD"
    // appended further down is pair 5,121 and turns the result into -1.
    for (int i = 0; i < 5120; ++i)
        full += "AB,";
    root.Write("/srv/full.txt", full);
    CaptureLontium([&] { result = convertor.TxtToBin("/srv/full.txt", "/tmp/full.bin"); });
    EXPECT_EQ(5120, result);
    root.Write("/srv/over.txt", full + "CD");
    CaptureLontium([&] { result = convertor.TxtToBin("/srv/over.txt", "/tmp/over.bin"); });
    EXPECT_EQ(-1, result) << "more than 5,120 bytes";
    // A NUL is an invalid character of its token: the token gives 0, the text ends.
    root.Write("/srv/nul.txt", std::string("0x01,\0,A\0,\0\0\0,02\0", 17));
    EXPECT_EQ("realsize=4\n", CaptureLontium([&] { result = convertor.TxtToBin("/srv/nul.txt", "/tmp/nul.bin"); }));
    EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), root.Read("/tmp/nul.bin"));
    EXPECT_EQ("Error: Open txtfile fail!\n", CaptureLontium([&] { result = convertor.TxtToBin("/srv/no.txt", "/tmp/n"); }));
    EXPECT_EQ(-1, result);
}

TEST_F(Convertor, CharToByte)
{
    // Two valid digits are needed, the first being the high half: "3A" gives 3 * 16 + 10 = 0x3A.
    // On failure the output keeps what it held, which the marker 0x77 shows.
    const struct {
        const char* text;
        bool ok;
        unsigned char value;
    } cases[] = {{"3A", true, 0x3A}, {"a0", true, 0xA0}, {"fF", true, 0xFF}, {"G1", false, 0x77},
                 {"1G", false, 0x77}, {"1", false, 0x77},  {"", false, 0x77}};
    for (const auto& c : cases) {
        unsigned char out = 0x77;
        EXPECT_EQ(c.ok, convertor.CharToByte(c.text, &out)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
}
