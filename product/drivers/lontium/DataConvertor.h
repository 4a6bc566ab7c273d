#pragma once
// Conversion of the bridge chips' image files to the binary files their flash
// drivers program. Paths are board paths. Messages go to the log (lt_print.h).

#include <cstddef>
#include <string>

class DataConvertor {
public:
    // Results of HexToBin besides the byte count.
    static constexpr int FILE_ERROR = -1;     // a file cannot be opened, read or written
    static constexpr int NO_END_RECORD = -2;  // no ":00000001" end-of-file record
    static constexpr int BAD_RECORD = -3;     // a malformed or unsupported record, or one out of range
    // The highest address + 1 an image may reach.
    static constexpr size_t HEX_IMAGE_MAX = 0x100000;
    static constexpr size_t TXT_IMAGE_MAX = 5120;

    // Intel HEX to a binary image from address 0, gaps filled with 0xFF: the
    // number of bytes written, or a negative result above. Records are checked
    // whole (byte count, address, type, data, checksum); data records (00),
    // extended segment (02) and extended linear (04) address records are
    // placed, start address records (03, 05) ignored, anything else refused.
    // Only the text before the first ":00000001" counts.
    int HexToBin(const std::string& hexPath, const std::string& binPath);

    // A text of hexadecimal byte pairs ("0x" allowed) separated by commas or
    // white space to a binary file: the number of bytes, or -1. A lone
    // character is ignored; a token that is not a hexadecimal pair gives 0. A
    // text of more than 5,120 bytes is refused.
    int TxtToBin(const std::string& txtPath, const std::string& binPath);

    // Two hexadecimal digits (the first the high nibble) to one byte; false,
    // with out unchanged, when either is not a hexadecimal digit.
    bool CharToByte(const char* text, unsigned char* out);
};
