/*
 * Turns text into flat binary images, either from Intel HEX records or from a list of hexadecimal
 * byte values. The HEX path reads the whole file, cuts it at the end-of-file record, collects the
 * data records and only then lays them out in one image, since the size is known only after the
 * last record. The list path appends one byte per accepted token. Both return the number of bytes
 * written or a negative or error code, and report problems through lt_print.
 */
#include "lontium/DataConvertor.h"

#include "lontium/lt_print.h"
#include "zq/File.h"
#include "zq/Hex.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// An empty buffer succeeds without a write, so an empty image does not depend on what Write does
// with zero bytes.
bool WriteAll(ZQ::CFile& file, const unsigned char* data, size_t length)
{
    const bool whole = length == 0 || file.Write(data, length) == static_cast<long>(length);
    if (!whole)
        lt_print("Error: Write file fail!\n");
    return whole;
}

// A data record with its final address, the base already added.
struct Record {
    size_t address;
    std::vector<unsigned char> data;
};

// The records of the text before the end-of-file record; 0 or BAD_RECORD.
int ParseRecords(const std::string& text, std::vector<Record>& records, size_t& end)
{
    // Set by address records and added to the offset of each data record until the next address
    // record replaces it.
    size_t base = 0;
    size_t pos = 0;
    int line = 1;
    end = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '\n') {
            ++line;
            ++pos;
            continue;
        }
        if (c == '\r' || c == ' ' || c == '\t') {
            ++pos;
            continue;
        }
        if (c != ':') {
            lt_print("Error: invalid hex record at line %d!\n", line);
            return DataConvertor::BAD_RECORD;
        }
        // The hexadecimal digits up to the end of the line.
        size_t stop = pos + 1;
        while (stop < text.size() && ZQ::HexDigitValue(text[stop]) >= 0)
            ++stop;
        const size_t digits = stop - pos - 1;
        // Blanks are skipped between records but not after the digits: a record followed by a
        // space is rejected.
        const bool lineEnds = stop == text.size() || text[stop] == '\r' || text[stop] == '\n';
        std::vector<unsigned char> bytes;
        for (size_t i = pos + 1; i + 1 < stop; i += 2)
            bytes.push_back(
                static_cast<unsigned char>(ZQ::HexDigitValue(text[i]) << 4 | ZQ::HexDigitValue(text[i + 1])));
        unsigned sum = 0;
        for (unsigned char b : bytes)
            sum += b;
        // Five bytes are the minimum: count, two offset bytes, type and checksum. The size test
        // comes before bytes[0] is read, as the vector may be empty. The sum includes the
        // checksum, so its low byte must be 0: ":0100000041BE" adds up to 0x100.
        if (!lineEnds || digits % 2 != 0 || bytes.size() < 5 || bytes.size() != 5u + bytes[0] ||
            (sum & 0xFF) != 0) {
            lt_print("Error: invalid hex record at line %d!\n", line);
            return DataConvertor::BAD_RECORD;
        }
        const size_t count = bytes[0];
        const size_t offset = static_cast<size_t>(bytes[1]) << 8 | bytes[2];
        const unsigned type = bytes[3];
        const unsigned char* data = &bytes[4];
        const bool addressRecord = (type == 0x02 || type == 0x04) && count == 2 && offset == 0;
        // Start records carry an entry point, not image data; they are accepted and have no
        // effect.
        const bool startRecord = (type == 0x03 || type == 0x05) && count == 4 && offset == 0;
        if (type == 0x00) {
            const size_t address = base + offset;
            if (address + count > DataConvertor::HEX_IMAGE_MAX) {
                lt_print("Error: hex record at line %d is out of range!\n", line);
                return DataConvertor::BAD_RECORD;
            }
            records.push_back({address, std::vector<unsigned char>(data, data + count)});
            if (address + count > end)
                end = address + count;
        } else if (addressRecord) {
            const size_t value = static_cast<size_t>(data[0]) << 8 | data[1];
            // Type 02 holds a segment and type 04 the upper 16 bits of the address: 0x1000 in the
            // first and 0x0001 in the second both give base 0x10000.
            base = type == 0x02 ? value << 4 : value << 16;
        } else if (!startRecord) {
            lt_print("Error: unsupported hex record at line %d!\n", line);
            return DataConvertor::BAD_RECORD;
        }
        pos = stop;
    }
    return 0;
}

} // namespace

int DataConvertor::HexToBin(const std::string& hexPath, const std::string& binPath)
{
    ZQ::CFile hex;
    if (!hex.Open(hexPath, ZQ::CFile::MODE_READ)) {
        lt_print("Error: Open hexfile fail!\n");
        return FILE_ERROR;
    }
    lt_print("hex file size=%d\n", static_cast<int>(hex.GetSize()));
    ZQ::CFile bin;
    // The output is opened before the text is checked, so a conversion that fails later leaves it
    // without data.
    if (!bin.Open(binPath, ZQ::CFile::MODE_WRITE_TRUNCATE)) {
        lt_print("Error: Open binfile fail!\n");
        return FILE_ERROR;
    }
    std::string text;
    const bool read = hex.ReadAll(text);
    hex.Close();
    int result = 0;
    if (!read) {
        lt_print("Error: Read file fail!\n");
        result = FILE_ERROR;
    }

    static const char END_RECORD[] = ":00000001";
    size_t endRecord = std::string::npos;
    if (result == 0) {
        // The first match ends the input; any text behind it is ignored.
        endRecord = text.find(END_RECORD);
        // The end-of-file record itself must be whole: ":00000001FF".
        if (endRecord == std::string::npos) {
            lt_print("Error: unable to find \":00000001\" fail!\n");
            result = NO_END_RECORD;
        } else if (text.compare(endRecord, 11, ":00000001FF") != 0 &&
                   text.compare(endRecord, 11, ":00000001ff") != 0) {
            lt_print("Error: invalid end-of-file record!\n");
            result = BAD_RECORD;
        }
    }

    std::vector<Record> records;
    size_t length = 0;
    if (result == 0)
        result = ParseRecords(text.substr(0, endRecord), records, length);

    if (result == 0) {
        // Gaps between records read as 0xFF: 16 bytes at 0 and 16 at 0x20 make a 48-byte image
        // with 0xFF in bytes 16 to 31. Where records overlap, the later one wins.
        std::vector<unsigned char> image(length, 0xFF);
        for (const Record& r : records)
            std::memcpy(&image[r.address], r.data.data(), r.data.size());
        result = WriteAll(bin, image.data(), image.size()) ? static_cast<int>(length) : FILE_ERROR;
    }
    return result;
}

int DataConvertor::TxtToBin(const std::string& txtPath, const std::string& binPath)
{
    ZQ::CFile txt;
    if (!txt.Open(txtPath, ZQ::CFile::MODE_READ)) {
        lt_print("Error: Open txtfile fail!\n");
        return -1;
    }
    std::string text;
    const bool read = txt.ReadAll(text);
    txt.Close();
    if (!read) {
        lt_print("Error: Read file fail!\n");
        return -1;
    }

    std::vector<unsigned char> bytes;
    size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++pos;
            continue;
        }
        size_t stop = pos;
        // A NUL belongs to the token (an invalid character), never to the delimiters.
        while (stop < text.size() && (text[stop] == '\0' || std::strchr(", \t\r\n", text[stop]) == nullptr))
            ++stop;
        std::string token = text.substr(pos, stop - pos);
        pos = stop;
        // The prefix goes only if something follows it. "0x5" shrinks to one character and is
        // skipped, while a bare "0x" stays, fails conversion and yields a 0 byte.
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
            token = token.substr(2);
        if (token.size() < 2)
            continue;
        unsigned char value = 0;
        // Tokens that are too long or not hexadecimal still take up a byte, as 0, so "123" and
        // "zz" each store 0.
        if (token.size() != 2 || !CharToByte(token.c_str(), &value))
            value = 0;
        // Tested before the append, so exactly TXT_IMAGE_MAX bytes are still accepted.
        if (bytes.size() == TXT_IMAGE_MAX) {
            lt_print("Error: text holds more than %d bytes!\n", static_cast<int>(TXT_IMAGE_MAX));
            return -1;
        }
        bytes.push_back(value);
    }
    lt_print("realsize=%d\n", static_cast<int>(bytes.size()));

    ZQ::CFile bin;
    // Opened only after all the text has been converted, so input errors leave an existing output
    // file untouched.
    if (!bin.Open(binPath, ZQ::CFile::MODE_WRITE_TRUNCATE)) {
        lt_print("Error: Open binfile fail!\n");
        return -1;
    }
    if (!WriteAll(bin, bytes.data(), bytes.size()))
        return -1;
    return static_cast<int>(bytes.size());
}

// Converts the first two characters and ignores the rest. The second is read only if the first is
// a digit, and out keeps its value on failure.
bool DataConvertor::CharToByte(const char* text, unsigned char* out)
{
    if (!text || !out)
        return false;
    const int high = ZQ::HexDigitValue(text[0]);
    const int low = high < 0 ? -1 : ZQ::HexDigitValue(text[1]);
    if (high < 0 || low < 0)
        return false;
    *out = static_cast<unsigned char>(high << 4 | low);
    return true;
}
