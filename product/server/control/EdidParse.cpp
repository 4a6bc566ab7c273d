// Checks and descriptions of EDID images: a base block alone or followed by
// one CTA-861 extension block.

#include "control/EdidController.h"

#include <log4cpp/Category.hh>

#include <cmath>
#include <cstdio>

namespace {

constexpr uint64_t BLOCK_SIZE = 128;
// Byte 126 of the base block counts the extension blocks that follow it.
constexpr size_t EXTENSION_COUNT = 126;
constexpr size_t DESCRIPTORS[] = {54, 72, 90, 108};
constexpr size_t DESCRIPTOR_SIZE = 18;
// The extension opens with four bytes of its own header, so its data blocks begin at byte 132 of
// the image.
constexpr size_t COLLECTION_START = BLOCK_SIZE + 4;
constexpr uint8_t TAG_AUDIO = 1;
constexpr uint8_t TAG_EXTENDED = 7;
constexpr uint8_t EXTENDED_HDR_STATIC = 6;
constexpr uint8_t EXTENDED_HDR_DYNAMIC = 7;
constexpr uint8_t BASIC_AUDIO = 0x40;
const std::string NONE = "--";

log4cpp::Category& Logger()
{
    return log4cpp::Category::getInstance("qrl.edidController");
}

// True when the image holds an extension block to read.
bool HasExtension(const EdidController::Image& edid)
{
    // The length is tested first, which keeps the flag from being read out of an empty or short
    // image.
    return edid.Length() == 2 * BLOCK_SIZE && edid[EXTENSION_COUNT] != 0;
}

// Calls visit(offset, tag, length) for each data block of the extension's
// collection, until it answers true. Only blocks lying wholly inside the
// collection and the image are visited: a block running past the end ends
// the walk.
template <typename Visit>
bool WalkDataBlocks(const EdidController::Image& edid, Visit visit)
{
    if (!HasExtension(edid))
        return false;
    // Byte 2 of the extension is the offset, counted from the extension's start, at which the
    // collection ends: 0x1F gives 128 + 31 = 159. An offset of 4 or less leaves nothing to walk,
    // and one above 128 is cut to the image's end.
    const size_t end = std::min<size_t>(BLOCK_SIZE + edid[BLOCK_SIZE + 2], edid.Length());
    for (size_t at = COLLECTION_START; at < end;) {
        // A block's header byte holds the tag in its top three bits and the payload length in the
        // lower five: 0x23 is tag 1 with 3 bytes.
        const uint8_t tag = edid[at] >> 5;
        const size_t length = edid[at] & 0x1F;
        // at + length is the block's last byte. With end 159, a block at 156 may have 2 payload
        // bytes but not 3.
        if (at + length >= end)
            break;
        if (visit(at, tag, length))
            return true;
        // The extra one is the header byte; it also moves the walk on past a block of length 0.
        at += length + 1;
    }
    return false;
}

std::string Hex2(uint8_t value)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

} // namespace

const std::map<EdidController::AudioFormatDescriptor_e, std::string> EdidController::AUDIO_FORMAT_NAME = {
    {AUDIO_FORMAT_LPCM, "LPCM"},     {AUDIO_FORMAT_AC3, "AC3"},
    {AUDIO_FORMAT_MPEG1, "MPEG1"},   {AUDIO_FORMAT_MP3, "MP3"},
    {AUDIO_FORMAT_MPEG2, "MPEG2"},   {AUDIO_FORMAT_AAC, "AAC"},
    {AUDIO_FORMAT_DTS, "DTS"},       {AUDIO_FORMAT_ATRAC, "ATRAC"},
    {AUDIO_FORMAT_ONE_BIT_AUDIO, "ONE-BIT-AUDIO"}, {AUDIO_FORMAT_EAC3, "EAC3"},
    {AUDIO_FORMAT_DTS_HD, "DTS-HD"}, {AUDIO_FORMAT_MAT, "MAT"},
    {AUDIO_FORMAT_DST, "DST"},       {AUDIO_FORMAT_WMA_PRO, "WMA-PRO"},
};

bool EdidController::IsBlockSizeValid(uint64_t size)
{
    // The getters below rely on this test before they read fixed offsets of the base block.
    return size == BLOCK_SIZE || size == 2 * BLOCK_SIZE;
}

bool EdidController::IsHeaderValid(const Image& edid)
{
    static const unsigned char HEADER[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    return IsBlockSizeValid(edid.Length()) && std::equal(HEADER, HEADER + sizeof HEADER, edid.Data());
}

// The flag has to agree with the real length: 128 bytes need 0 and 256 bytes need 1, so a base
// block that announces an extension it does not carry is refused.
bool EdidController::IsExtenstionFlagValid(const Image& edid)
{
    if (edid.Length() == BLOCK_SIZE)
        return edid[EXTENSION_COUNT] == 0;
    if (edid.Length() == 2 * BLOCK_SIZE)
        return edid[EXTENSION_COUNT] == 1;
    return false;
}

// Gives the byte that brings the sum of [start, end) to a multiple of 256. The last byte of the
// range is the stored checksum and is left out of the sum. A range outside the image or shorter
// than two bytes gives 0, which is also a possible real checksum, so callers check the size first.
uint8_t EdidController::CalculateCheckSum(const Image& edid, uint64_t start, uint64_t end)
{
    uint8_t checksum = 0;
    if (end <= edid.Length() && start + 2 <= end) {
        unsigned sum = 0;
        for (uint64_t i = start; i + 1 < end; ++i)
            sum += edid[i];
        // A sum of 1000 leaves 232 and gives 24; the outer modulo turns 256 into 0 when the sum is
        // already a multiple.
        checksum = static_cast<uint8_t>((256 - sum % 256) % 256);
    }
    Logger().debug("%s(): Upload edid file checksum = %u", "CalculateCheckSum", static_cast<unsigned>(checksum));
    return checksum;
}

bool EdidController::IsCheckSumValid(const Image& edid)
{
    if (!IsBlockSizeValid(edid.Length()))
        return false;
    if (edid[BLOCK_SIZE - 1] != CalculateCheckSum(edid, 0, BLOCK_SIZE))
        return false;
    // Each block carries its own checksum in its last byte; a lone base block is done after the
    // first.
    return edid.Length() == BLOCK_SIZE || edid[2 * BLOCK_SIZE - 1] == CalculateCheckSum(edid, BLOCK_SIZE, 2 * BLOCK_SIZE);
}

bool EdidController::IsEdidValid(const Image& edid)
{
    return IsHeaderValid(edid) && IsExtenstionFlagValid(edid) && IsCheckSumValid(edid);
}

bool EdidController::IsFileExtensionBin(const std::string& fileName)
{
    const size_t dot = fileName.rfind('.');
    // The comparison is case sensitive and takes the last dot only: "a.b.bin" passes, "a.BIN" does
    // not.
    return dot != std::string::npos && dot + 1 < fileName.size() && fileName.compare(dot, std::string::npos, ".bin") == 0;
}

std::string EdidController::GetManufacturerName(const Image& edid)
{
    if (!IsBlockSizeValid(edid.Length()))
        return NONE;
    const uint8_t b8 = edid[8];
    const uint8_t b9 = edid[9];
    std::string name;
    // Three letters of five bits each, 1 standing for A, are packed across the two bytes, high
    // bits first; adding 0x40 makes them ASCII. 0x04 0x43 unpacks to 1, 2, 3 and gives "ABC".
    name += static_cast<char>(((b8 >> 2) & 0x1F) | 0x40);
    name += static_cast<char>((((b8 & 0x03) << 3) | (b9 >> 5)) | 0x40);
    name += static_cast<char>((b9 & 0x1F) | 0x40);
    return name;
}

std::string EdidController::GetProductCode(const Image& edid)
{
    if (!IsBlockSizeValid(edid.Length()))
        return NONE;
    // The code is stored low byte first: 0x34 0x12 reads "1234".
    return Hex2(edid[11]) + Hex2(edid[10]);
}

std::string EdidController::GetNativeFormat(const Image& edid)
{
    if (!IsBlockSizeValid(edid.Length()))
        return NONE;
    for (size_t at : DESCRIPTORS) {
        const unsigned char* p = edid.Data() + at;
        // Three leading zero bytes mark a descriptor that holds text or limits instead of a
        // timing; the first real timing is taken as native.
        if (p[0] == 0 && p[1] == 0 && p[2] == 0)
            continue;
        // The clock counts units of 10 kHz, and each size has its low byte apart from its upper
        // four bits. Bytes 02 3A 80 18 71 38 2D 40 give clock 14850, 1920 + 280 across and 1080 +
        // 45 down, so 148500000 / 2200 / 1125 = 60 Hz.
        const unsigned clock = p[0] | p[1] << 8;
        const unsigned hActive = p[2] | (p[4] >> 4) << 8;
        const unsigned hBlank = p[3] | (p[4] & 0x0F) << 8;
        const unsigned vActive = p[5] | (p[7] >> 4) << 8;
        const unsigned vBlank = p[6] | (p[7] & 0x0F) << 8;
        const bool interlaced = (p[17] & 0x80) != 0;
        // A zero total gives no rate: the timing is not described.
        if (hActive + hBlank == 0 || vActive + vBlank == 0)
            return NONE;
        const double rate = static_cast<double>(clock) * 10000 / (hActive + hBlank) / (vActive + vBlank);
        // Rounding makes 59.94 read as 60.
        const uint8_t rounded = static_cast<uint8_t>(std::lround(rate));
        return std::to_string(hActive) + "x" + std::to_string(vActive) + (interlaced ? "i" : "p") + " " +
               std::to_string(rounded) + "Hz";
    }
    return NONE;
}

std::string EdidController::GetAudioInfo(const Image& edid)
{
    if (!HasExtension(edid))
        return NONE;
    std::string info;
    bool decided = false;
    // The first audio block ends the walk, even an empty one; only its first descriptor is
    // described.
    WalkDataBlocks(edid, [&](size_t at, uint8_t tag, size_t length) {
        if (tag != TAG_AUDIO)
            return false;
        decided = length != 0;
        if (decided) {
            // Bits 3 to 6 are the format and the low three bits the channel count less one: 0x15
            // gives "AC3 6ch".
            const uint8_t sad = edid[at + 1];
            const auto name = AUDIO_FORMAT_NAME.find(static_cast<AudioFormatDescriptor_e>((sad >> 3) & 0x0F));
            // Codes 0 and 15 name no format.
            info = name == AUDIO_FORMAT_NAME.end() ? NONE : name->second + " " + std::to_string((sad & 7) + 1) + "ch";
        }
        return true;
    });
    if (decided)
        return info;
    // Reached when no audio block had a descriptor; the extension's basic audio bit then stands
    // for two-channel LPCM. A descriptor with an unnamed code has already returned "--" above.
    return (edid[BLOCK_SIZE + 3] & BASIC_AUDIO) ? "LPCM 2ch" : NONE;
}

std::string EdidController::GetProductName(const Image& edid)
{
    if (!IsBlockSizeValid(edid.Length()))
        return NONE;
    for (size_t at : DESCRIPTORS) {
        const unsigned char* p = edid.Data() + at;
        // Tag 0xFC marks the descriptor that holds the product name.
        if (p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0xFC || p[4] != 0)
            continue;
        // The text field has 13 bytes. A shorter name ends in a line feed followed by padding,
        // which is cut off; a name that fills the field has no line feed and is kept whole.
        std::string name(reinterpret_cast<const char*>(p + 5), DESCRIPTOR_SIZE - 5);
        const size_t lineFeed = name.rfind('\n');
        if (lineFeed != std::string::npos)
            name.erase(lineFeed);
        return name;
    }
    return NONE;
}

std::string EdidController::GetHdrSupport(const Image& edid)
{
    // Blocks with the extended tag carry their real type in the first payload byte, hence the
    // length test before it is read. An image without an extension is walked as empty and reads
    // "Non-HDR", not "--".
    const bool hdr = WalkDataBlocks(edid, [&](size_t at, uint8_t tag, size_t length) {
        return tag == TAG_EXTENDED && length >= 1 &&
               (edid[at + 1] == EXTENDED_HDR_STATIC || edid[at + 1] == EXTENDED_HDR_DYNAMIC);
    });
    return hdr ? "HDR" : "Non-HDR";
}

EdidController::EdidInfo_t EdidController::GetInfoFromEdid(const Image& edid)
{
    if (!IsBlockSizeValid(edid.Length())) {
        Logger().error("%s() Edid block size invalid, cannot parse it", "GetInfoFromEdid");
        return {NONE, NONE, NONE, NONE, NONE, NONE};
    }
    EdidInfo_t info;
    info.manufacturerName = GetManufacturerName(edid);
    info.productCode = GetProductCode(edid);
    info.nativeFormat = GetNativeFormat(edid);
    info.productName = GetProductName(edid);
    info.audioInfo = GetAudioInfo(edid);
    info.hdrSupport = GetHdrSupport(edid);
    return info;
}
