// The RTCP media-information blocks: building a buffer from a group's sender
// values and decoding a received buffer into the group's received values.

#include "endpoints/RtcpController.h"

#include "common/CommonInterface.h"

#include <algorithm>
#include <cstdio>

namespace {

// The low half is the packet length in 32-bit words less one, as RTCP defines it. 0x32 is 50,
// which matches the last video word, W_BLOCK + V_TOTALS = 28 + 22. A word added to the layout has
// to be counted here, in EXTENSION_VIDEO and in VIDEO_BLOCK_WORD as well.
const uint32_t HEADER_VIDEO = 0x80C80032;
const uint32_t HEADER_AUDIO = 0x80C80024;
// The low half matches the number of words behind W_EXTENSION: 50 - 7 = 43 = 0x2B for video, 36 -
// 7 = 29 = 0x1D for the first audio group, and one more for the second, whose buffer also carries
// the codec word.
const uint32_t EXTENSION_VIDEO = 0x5831002B;
const uint32_t EXTENSION_AUDIO_GROUP1 = 0x5831001D;
const uint32_t EXTENSION_AUDIO_GROUP2 = 0x5831001E;
const uint32_t CHANGE_WORD = 0x01000000;
// The low half follows the same pattern for the block alone: 0x16 is 22, the video words behind
// this one.
const uint32_t VIDEO_BLOCK_WORD = 0x00030016;
const uint32_t VIDEO_FORMAT_CONSTANT = 0x00800101;
// The same bit that BuildVideo sets with interlaced << 22; VIDEO_FORMAT_CONSTANT leaves it clear,
// so the two can be combined with a plain OR.
const uint32_t INTERLACED_BIT = 1u << 22;
// Four words hold 16 bytes. "SMPTE2110.(U02)" takes 15 of them, so the text still ends in a zero
// byte.
const unsigned CHANNEL_ORDER_WORDS = 4;

// Word numbers of the buffer.
enum : unsigned {
    W_HEADER = 0,
    W_SSRC = 1,
    W_NTP = 2,
    W_RTP = 4,
    W_PACKETS = 5,
    W_OCTETS = 6,
    W_EXTENSION = 7,
    W_CHANGE = 8,
    // The reference clock may fill words 9 to 24 and the media clock words 25 to 27;
    // GetTranslateParamToBuffer copies both arrays whole, so their sizes have to fit these gaps.
    W_REF_CLOCK = 9,
    W_MEDIA_CLOCK = 25,
    // Video and audio blocks both start here, so the type must be known before any word from 28 on
    // can be read.
    W_BLOCK = 28,
    // Video, as indexes into the video block (word - 28).
    V_SAMPLING = 1,
    V_FORMAT = 5,
    V_RANGE = 6,
    V_COLORIMETRY = 9,
    V_TRANSFER = 14,
    V_SIZE = 18,
    V_RATE = 19,
    V_CLOCK = 20,
    V_TOTALS = 22,
    // Audio.
    W_SAMPLE_RATE = 29,
    W_AUDIO_FORMAT = 30,
    W_MEASURED_RATE = 31,
    W_ORDER_COUNT = 32,
    W_ORDER = 33,
};

// Two texts stand for RGB. A text is looked up by key, while the way back scans in key order and
// stops at the first match, so RGB is written as "RGB" and both spellings are understood.
const std::map<std::string, VideoChromaFormat_e> CHROMA_TEXTS = {
    {"RGB", VIDEO_CHROMA_FORMAT_RGB},
    {"RGB-4:4:4", VIDEO_CHROMA_FORMAT_RGB},
    {"YCbCr-4:2:0", VIDEO_CHROMA_FORMAT_YCBCR420},
    {"YCbCr-4:2:2", VIDEO_CHROMA_FORMAT_YCBCR422},
    {"YCbCr-4:4:4", VIDEO_CHROMA_FORMAT_YCBCR444},
};

const std::map<Colorimetry_e, std::string> COLORIMETRY_TEXTS = {
    {COLORIMETRY_NO_DATA, "NO_DATA"},       {COLORIMETRY_SMPTE_ST_170, "SMPTE_ST_170"},
    {COLORIMETRY_BT709, "BT709"},           {COLORIMETRY_XVYCC601, "xvYCC601"},
    {COLORIMETRY_XVYCC709, "xvYCC709"},     {COLORIMETRY_SYCC601, "sYCC601"},
    {COLORIMETRY_OPYCC601, "opYCC601"},     {COLORIMETRY_OPRGB, "opRGB"},
    {COLORIMETRY_BT2020CYCC, "BT2020cYCC"}, {COLORIMETRY_BT2020YCCRGB, "BT2020YCCRGB"},
    {COLORIMETRY_P3_D65, "P3-D65"},         {COLORIMETRY_P3_DCI, "P3-DCI"},
    {COLORIMETRY_BT2100, "BT2100"},
};

// The word of a buffer, 0 past its end.
uint32_t WordAt(const ZQ::CSlice<unsigned int>& buffer, size_t i)
{
    return i < buffer.Length() ? buffer[i] : 0;
}

} // namespace

RtcpController::MediaAudioBlock_t RtcpController::TemplateAudio()
{
    MediaAudioBlock_t block;
    block.sampleRate = 48000;
    return block;
}

// The index matters for audio only, where the second group has its own length. Any type other than
// audio gets the video length, so ParsePacket checks the type before it relies on this value.
unsigned RtcpController::BufferWords(uint8_t index, Type type)
{
    if (type == IpmxCommon::IPMX_TYPE_AUDIO)
        return index == 0 ? AUDIO_WORDS_GROUP1 : AUDIO_WORDS_GROUP2;
    return VIDEO_WORDS;
}

// Packs the text four characters to a word, first character in the top byte: "SDR" becomes
// 0x53445200. Only words the text reaches are written, so the caller has to zero the rest
// beforehand. Text longer than the field is cut and then has no terminating zero.
void RtcpController::GetTranslateStringToHexBuffer(const std::string& text, uint32_t* words, unsigned count)
{
    if (!words || text.empty())
        return;
    const size_t bytes = std::min<size_t>(text.size(), size_t{count} * 4);
    for (size_t i = 0; i < bytes; i += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4; ++b) {
            // The cast to unsigned char keeps a character above 0x7F from being sign-extended and
            // flooding the higher bytes of the word.
            const uint32_t byte = i + b < bytes ? static_cast<unsigned char>(text[i + b]) : 0;
            word |= byte << (24 - 8 * b);
        }
        words[i / 4] = word;
    }
}

// Unpacks top byte first, the reverse of GetTranslateStringToHexBuffer, and keeps the zero
// padding: four words give 16 characters. TextOf is the variant that drops the padding.
std::string RtcpController::GetTranslateHexBufferToString(const uint32_t* words, unsigned count)
{
    std::string bytes;
    if (!words)
        return bytes;
    bytes.reserve(size_t{count} * 4);
    for (unsigned i = 0; i < count; ++i)
        for (unsigned b = 0; b < 4; ++b)
            bytes.push_back(static_cast<char>((words[i] >> (24 - 8 * b)) & 0xFF));
    return bytes;
}

std::string RtcpController::TextOf(const uint32_t* words, unsigned count)
{
    const std::string bytes = GetTranslateHexBufferToString(words, count);
    // A field filled to its last byte has no zero; find() then returns npos and substr() takes the
    // whole text.
    return bytes.substr(0, bytes.find('\0'));
}

std::string RtcpController::GetTranslateChromaFormatToString(VideoChromaFormat_e chroma)
{
    for (const auto& entry : CHROMA_TEXTS)
        if (entry.second == chroma)
            return entry.first;
    // A format without a text is sent as 4:2:2, whereas an unknown text is read as
    // VIDEO_CHROMA_FORMAT_NONE, so the two directions do not mirror each other for unknown values.
    return "YCbCr-4:2:2";
}

VideoChromaFormat_e RtcpController::GetTranslateStringToChromaFormat(const std::string& text)
{
    const auto it = CHROMA_TEXTS.find(text);
    return it == CHROMA_TEXTS.end() ? VIDEO_CHROMA_FORMAT_NONE : it->second;
}

std::string RtcpController::GetTranslateColorimetryToString(Colorimetry_e colorimetry)
{
    const auto it = COLORIMETRY_TEXTS.find(colorimetry);
    // Values outside the table are sent as BT709. at() would throw if that entry were ever removed
    // from the table.
    return it == COLORIMETRY_TEXTS.end() ? COLORIMETRY_TEXTS.at(COLORIMETRY_BT709) : it->second;
}

Colorimetry_e RtcpController::GetTranslateStringToColorimetry(const std::string& text)
{
    for (const auto& entry : COLORIMETRY_TEXTS)
        if (entry.second == text)
            return entry.first;
    return COLORIMETRY_NONE;
}

std::string RtcpController::GetAudioChannelOrderDataString(unsigned count)
{
    char text[32];
    // At least two digits are printed, so 2 gives "SMPTE2110.(U02)" and 16 gives
    // "SMPTE2110.(U16)".
    std::snprintf(text, sizeof text, "SMPTE2110.(U%02u)", count);
    return text;
}

std::string RtcpController::GetAudioChnLayoutToChnlOrderDataString(AudioChannelLayout_e layout)
{
    return GetAudioChannelOrderDataString(layout);
}

// True means the blocks differ, not that they match; GetRtcpParam takes it as the sign to raise
// the change counter.
bool RtcpController::CompareMediaVideoBlock(const MediaVideoBlock_t& a, const MediaVideoBlock_t& b)
{
    return a.words != b.words;
}

// True means different, as for video. The channel orders are compared by content, because
// BuildAudio allocates a new vector on each call and comparing the pointers would report a change
// every time. A null order counts as an empty one.
bool RtcpController::CompareMediaAudioBlock(const MediaAudioBlock_t& a, const MediaAudioBlock_t& b)
{
    if (a.blockWord != b.blockWord || a.sampleRate != b.sampleRate || a.formatWord != b.formatWord ||
        a.measuredSampleRate != b.measuredSampleRate || a.channelOrderCount != b.channelOrderCount)
        return true;
    const std::vector<uint32_t> none;
    const auto& wa = a.channelOrder ? *a.channelOrder : none;
    const auto& wb = b.channelOrder ? *b.channelOrder : none;
    return wa != wb;
}

// Fills the headers and the video block from the sender values. GetRtcpParam calls it with
// m_BlockLock held and then compares the result with the last block, so each word written here
// takes part in change detection.
void RtcpController::BuildVideo(RtcpParam_t& param, const Sender_t& sender)
{
    param.header = HEADER_VIDEO;
    param.extensionHeader = EXTENSION_VIDEO;
    unsigned bits = IpmxCommon::GetTranslateColorDepth(IpmxCommon::GetTranslateSupportedColorDepth(sender.depth));
    // Only 8 and 10 bits are announced; every depth other than 8 goes out as 10.
    if (bits != 8)
        bits = 10;
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(sender.displayType);
    const uint32_t interlaced = info.scanType == VIDEO_SCAN_TYPE_INTERLACED ? 1 : 0;
    unsigned numerator = 0;
    unsigned denominator = 0;
    IpmxCommon::GetTranslateFrameRateRatio(info.frameRate, numerator, denominator);
    // Whole rates are reduced to a denominator of 1, so 60000/1000 becomes 60/1. A ratio such as
    // 60000/1001 stays as it is, and 1001 still fits the ten bits reserved for the denominator.
    if (denominator == 1000) {
        numerator /= 1000;
        denominator = 1;
    }
    auto& w = param.video.words;
    // The text helper leaves unreached words alone, for example three of the four behind "SDR", so
    // the block has to be zeroed first.
    w.fill(0);
    w[0] = VIDEO_BLOCK_WORD;
    GetTranslateStringToHexBuffer(GetTranslateChromaFormatToString(sender.chroma), &w[V_SAMPLING], 4);
    // Depth sits from bit 24 up and the scan flag in bit 22: 10-bit interlaced gives 0x0AC00101,
    // 8-bit progressive 0x08800101.
    w[V_FORMAT] = bits << 24 | interlaced << 22 | VIDEO_FORMAT_CONSTANT;
    GetTranslateStringToHexBuffer("NARROW", &w[V_RANGE], 3);
    GetTranslateStringToHexBuffer(GetTranslateColorimetryToString(sender.colorimetry), &w[V_COLORIMETRY], 5);
    GetTranslateStringToHexBuffer("SDR", &w[V_TRANSFER], 4);
    // Width in the upper half, height in the lower: 1920x1080 gives 0x07800438.
    w[V_SIZE] = info.width << 16 | (info.height & 0xFFFF);
    // The numerator starts at bit 10 and the denominator takes the ten bits below: 60/1 gives 60 *
    // 1024 + 1 = 61441.
    w[V_RATE] = numerator << 10 | (denominator & 0x3FF);
    w[V_CLOCK] = 0;
    // The measured clock goes into the second of the two clock words. As part of the block, a new
    // measurement alone makes the block count as changed.
    w[V_CLOCK + 1] = sender.measuredClock;
    const IpmxCommon::VideoTimingInfo_t timing =
        IpmxCommon::GetVideoTimingInfo(sender.displayType, sender.timingStandard);
    w[V_TOTALS] = timing.hTotal << 16 | (timing.vTotal & 0xFFFF);
}

void RtcpController::BuildAudio(uint8_t index, RtcpParam_t& param, const Sender_t& sender)
{
    // Setting the lowest bit turns the length 0x24 into 0x25, which accounts for the codec word at
    // the end of the second group's buffer.
    param.header = index == 0 ? HEADER_AUDIO : HEADER_AUDIO | 1;
    param.extensionHeader = index == 0 ? EXTENSION_AUDIO_GROUP1 : EXTENSION_AUDIO_GROUP2;
    // The source type decides for both groups, while AAC makes only the second group's block a
    // compressed one.
    const bool compressed = sender.sourceType == AUDIO_SOURCE_TYPE_SPDIF ||
                            sender.sourceType == AUDIO_SOURCE_TYPE_HBR ||
                            (index != 0 && sender.codecType == AUDIO_CODEC_TYPE_AAC);
    const uint32_t blockType = compressed ? 4 : 2;
    MediaAudioBlock_t& a = param.audio;
    a.blockWord = blockType << 16 | (index == 0 ? 8 : 9);
    a.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(sender.sampleRate);
    // Bit depth in the top byte, channel count in the next, packet time in the lower half. The
    // packet time is not masked, so it must stay within 16 bits to leave the channel count intact.
    a.formatWord = IpmxCommon::GetTranslateAudioBitDepth(sender.bitDepth) << 24 | (sender.channelCount & 0xFF) << 16 |
                   IpmxCommon::GetTranslateAudioPacketTime(sender.packetInterval);
    a.measuredSampleRate = sender.measuredSampleRate;
    a.channelOrderCount = CHANNEL_ORDER_WORDS;
    // Copying the block copies the shared pointer, so m_LastAudio and the returned parameter share
    // this vector. Whoever changes the returned order in place changes the stored one too.
    a.channelOrder = std::make_shared<std::vector<uint32_t>>(CHANNEL_ORDER_WORDS, 0);
    GetTranslateStringToHexBuffer(GetAudioChannelOrderDataString(sender.channelCount), a.channelOrder->data(),
                                  CHANNEL_ORDER_WORDS);
    // With a profile, the codec takes the low four bits and the profile less one starts at bit 4:
    // codec 2 with profile 3 gives 2 | 2 << 4 = 0x22. Profile 0 sends the codec type alone.
    param.codecWord = sender.profile == 0 ? sender.codecType
                                          : (sender.codecType & 0xF) | ((sender.profile - 1) & 0xFFFF) << 4;
}

// Collects the sender values of a group, builds the block for the type and compares it with the
// last one built for that group. Every index other than 0 means the second group. The result is
// what GetTranslateParamToBuffer lays out as words.
RtcpController::RtcpParam_t RtcpController::GetRtcpParam(uint8_t index, Type type)
{
    const uint8_t group = index == 0 ? 0 : 1;
    const Sender_t sender = GetSender(group);
    RtcpParam_t param;
    // Without a PTP reference clock the sender's own MAC address serves as the reference clock
    // text.
    const std::string& refClock = sender.ptpRefClock.empty() ? sender.localMac : sender.ptpRefClock;
    GetTranslateStringToHexBuffer(refClock, param.refClock.data(), param.refClock.size());
    GetTranslateStringToHexBuffer("sender", param.mediaClock.data(), param.mediaClock.size());
    // The lock covers comparing, counting and storing as one step, so two callers cannot both take
    // the same block for new. GetSender has already run by then, outside this lock.
    std::lock_guard<std::mutex> g(m_BlockLock);
    if (type == IpmxCommon::IPMX_TYPE_VIDEO) {
        BuildVideo(param, sender);
        if (CompareMediaVideoBlock(param.video, m_LastVideo[group])) {
            ++m_VideoCounter[group];
            // The counter goes into the top byte, so 3 gives 0x03000000, and 0 follows 255. An
            // unchanged block leaves the change word at its initial value.
            param.changeWord = uint32_t{m_VideoCounter[group]} << 24;
            m_LastVideo[group] = param.video;
        }
    } else if (type == IpmxCommon::IPMX_TYPE_AUDIO) {
        BuildAudio(group, param, sender);
        if (CompareMediaAudioBlock(param.audio, m_LastAudio[group])) {
            ++m_AudioCounter[group];
            param.changeWord = uint32_t{m_AudioCounter[group]} << 24;
            m_LastAudio[group] = param.audio;
            m_LastCodecWord[group] = param.codecWord;
        }
    }
    return param;
}

ZQ::CSlice<unsigned int> RtcpController::GetTranslateParamToBuffer(uint8_t index, Type type, RtcpParam_t& param)
{
    ZQ::CSlice<unsigned int> buffer(BufferWords(index, type));
    // Words that no later step writes, such as a missing channel order, go out as 0.
    std::fill(buffer.begin(), buffer.end(), 0u);
    buffer[W_HEADER] = param.header;
    buffer[W_SSRC] = param.ssrc;
    // The upper half of the timestamp goes first, and the decoder joins the words in the same
    // order.
    buffer[W_NTP] = static_cast<uint32_t>(param.ntpTimestamp >> 32);
    buffer[W_NTP + 1] = static_cast<uint32_t>(param.ntpTimestamp);
    buffer[W_RTP] = param.rtpTimestamp;
    buffer[W_PACKETS] = param.packetCount;
    buffer[W_OCTETS] = param.octetCount;
    buffer[W_EXTENSION] = param.extensionHeader;
    buffer[W_CHANGE] = param.changeWord;
    std::copy(param.refClock.begin(), param.refClock.end(), &buffer[W_REF_CLOCK]);
    std::copy(param.mediaClock.begin(), param.mediaClock.end(), &buffer[W_MEDIA_CLOCK]);
    if (type == IpmxCommon::IPMX_TYPE_VIDEO) {
        std::copy(param.video.words.begin(), param.video.words.end(), &buffer[W_BLOCK]);
    } else if (type == IpmxCommon::IPMX_TYPE_AUDIO) {
        const MediaAudioBlock_t& a = param.audio;
        buffer[W_BLOCK] = a.blockWord;
        buffer[W_SAMPLE_RATE] = a.sampleRate;
        buffer[W_AUDIO_FORMAT] = a.formatWord;
        buffer[W_MEASURED_RATE] = a.measuredSampleRate;
        buffer[W_ORDER_COUNT] = a.channelOrderCount;
        if (a.channelOrder)
            for (size_t i = 0; i < a.channelOrder->size() && i < CHANNEL_ORDER_WORDS; ++i)
                buffer[W_ORDER + i] = (*a.channelOrder)[i];
        // The codec word follows the four order words at 33 + 4 = 37, one past the end of the
        // first group's layout.
        if (index != 0)
            buffer[W_ORDER + CHANNEL_ORDER_WORDS] = param.codecWord;
    }
    return buffer;
}

// The counterpart of GetTranslateParamToBuffer. All reads go through WordAt, so a short buffer
// yields zeros rather than a read past its end.
RtcpController::RtcpParam_t RtcpController::GetTranslateBufferToParam(uint8_t index, Type type,
                                                                      ZQ::CSlice<unsigned int>& buffer)
{
    RtcpParam_t param;
    param.header = WordAt(buffer, W_HEADER);
    param.ssrc = WordAt(buffer, W_SSRC);
    param.ntpTimestamp = uint64_t{WordAt(buffer, W_NTP)} << 32 | WordAt(buffer, W_NTP + 1);
    param.rtpTimestamp = WordAt(buffer, W_RTP);
    param.packetCount = WordAt(buffer, W_PACKETS);
    param.octetCount = WordAt(buffer, W_OCTETS);
    param.extensionHeader = WordAt(buffer, W_EXTENSION);
    param.changeWord = WordAt(buffer, W_CHANGE);
    for (unsigned i = 0; i < param.refClock.size(); ++i)
        param.refClock[i] = WordAt(buffer, W_REF_CLOCK + i);
    for (unsigned i = 0; i < param.mediaClock.size(); ++i)
        param.mediaClock[i] = WordAt(buffer, W_MEDIA_CLOCK + i);
    if (type == IpmxCommon::IPMX_TYPE_VIDEO) {
        for (unsigned i = 0; i < param.video.words.size(); ++i)
            param.video.words[i] = WordAt(buffer, W_BLOCK + i);
    } else if (type == IpmxCommon::IPMX_TYPE_AUDIO) {
        MediaAudioBlock_t& a = param.audio;
        a.blockWord = WordAt(buffer, W_BLOCK);
        a.sampleRate = WordAt(buffer, W_SAMPLE_RATE);
        a.formatWord = WordAt(buffer, W_AUDIO_FORMAT);
        a.measuredSampleRate = WordAt(buffer, W_MEASURED_RATE);
        // The count comes from the buffer itself; capping it at four bounds the loop below and the
        // position of the codec word.
        a.channelOrderCount = std::min<uint32_t>(WordAt(buffer, W_ORDER_COUNT), CHANNEL_ORDER_WORDS);
        a.channelOrder = std::make_shared<std::vector<uint32_t>>();
        for (unsigned i = 0; i < a.channelOrderCount; ++i)
            a.channelOrder->push_back(WordAt(buffer, W_ORDER + i));
        if (index != 0)
            param.codecWord = WordAt(buffer, W_ORDER + a.channelOrderCount);
    }
    return param;
}

void RtcpController::ParsePacket(uint8_t index, Type type, ZQ::CSlice<unsigned int>& buffer)
{
    const uint8_t group = index == 0 ? 0 : 1;
    // A buffer of another type or of any other length than the group's own is dropped without a
    // trace, and the received values stay as they were.
    if ((type != IpmxCommon::IPMX_TYPE_VIDEO && type != IpmxCommon::IPMX_TYPE_AUDIO) ||
        buffer.Length() != BufferWords(group, type))
        return;
    // Decoding works on local data, so m_ReceivedLock is needed only while the group's values are
    // stored.
    const RtcpParam_t param = GetTranslateBufferToParam(group, type, buffer);
    std::lock_guard<std::mutex> g(m_ReceivedLock);
    Received_t& r = m_Received[group];
    if (type == IpmxCommon::IPMX_TYPE_VIDEO) {
        const auto& w = param.video.words;
        IpmxCommon::VideoInfo_t info{};
        info.width = w[V_SIZE] >> 16;
        info.height = w[V_SIZE] & 0xFFFF;
        info.frameRate = IpmxCommon::GetTranslateFrameRate(w[V_RATE] >> 10, w[V_RATE] & 0x3FF);
        info.scanType = (w[V_FORMAT] & INTERLACED_BIT) ? VIDEO_SCAN_TYPE_INTERLACED : VIDEO_SCAN_TYPE_PROGRESSIVE;
        r.displayType = IpmxCommon::GetTranslateVideoFormat(info);
        r.chroma = GetTranslateStringToChromaFormat(TextOf(&w[V_SAMPLING], 4));
        // Six bits are kept from bit 24 up: 0x0AC00101 yields 10.
        r.depth = IpmxCommon::GetTranslateColorDepth(static_cast<uint16_t>((w[V_FORMAT] >> 24) & 0x3F));
        r.colorimetry = GetTranslateStringToColorimetry(TextOf(&w[V_COLORIMETRY], 5));
        // Uses the display type stored a few lines above, so that assignment has to come first.
        r.timingStandard = IpmxCommon::GetVideoTimingStd(r.displayType, static_cast<int32_t>(w[V_TOTALS] >> 16),
                                                         static_cast<int32_t>(w[V_TOTALS] & 0xFFFF));
        // Video and audio packets fill separate fields of the same entry, so a video packet leaves
        // the audio values alone.
        return;
    }
    const MediaAudioBlock_t& a = param.audio;
    r.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(a.sampleRate);
    r.bitDepth = IpmxCommon::GetTranslateAudioBitDepth(a.formatWord >> 24);
    r.packetInterval = IpmxCommon::GetTranslateAudioPacketTime(a.formatWord & 0xFFFF);
    r.channelCount = (a.formatWord >> 16) & 0xFF;
    r.channelNumber = r.channelCount;
    r.channelLayout = CommonInterface::GetTranslateAudioChannelLayout(static_cast<AudioChannelNumber_e>(r.channelCount));
    uint32_t codec = param.codecWord & 0xF;
    // Codec values from 3 up are stored as PCM.
    if (codec >= 3)
        codec = AUDIO_CODEC_TYPE_PCM;
    // Adds back the one that BuildAudio took off, so 0x22 gives codec 2 and profile 3. Results
    // outside 1 to 4 become 1.
    uint32_t profile = ((param.codecWord >> 4) & 0xF) + 1;
    if (profile >= 5)
        profile = 1;
    r.codecType = codec;
    r.profile = profile;
}
