/*
 * Turns a profile number into limits and completes and checks encoder settings against them.
 * AL_Settings_SetDefaults overwrites the whole record, so it comes first;
 * AL_Settings_SetDefaultParam then fills gaps from the codec and picture format, which must be set
 * by then. AL_Settings_CheckValidity only counts errors, while AL_Settings_CheckCoherency may
 * rewrite the profile and GOP. The settings functions work on tChParam[0] alone and keep no state
 * between calls.
 */
#include "vcu/Settings.h"

#include "Profiles.h"
#include "vcu/PicFormat.h"

namespace Vcu {

namespace {
constexpr uint32_t HEVC_PROFILE = 0x1000000;
// Range-extension constraint flags of an HEVC profile value.
constexpr uint32_t HEVC_MAX_8BIT = 1u << 21;
constexpr uint32_t HEVC_MAX_420 = 1u << 19;
constexpr uint32_t HEVC_INTRA = 1u << 17;
// constraint_set3 of an AVC profile value: intra only (High 10 and above).
constexpr uint32_t AVC_INTRA = 1u << 11;
} // namespace

// The top byte selects the codec (0x01 HEVC, 0 AVC, anything else unknown) and the low byte the
// profile number. An unlisted number comes back with known false, so callers must test that before
// trusting the other fields.
ProfileLimits GetProfileLimits(uint32_t profile)
{
    ProfileLimits l;
    const uint32_t idc = profile & 0xFF;
    if ((profile & 0xFF000000) == HEVC_PROFILE) {
        l.codec = AL_CODEC_HEVC;
        switch (idc) {
        case 1:
            l.known = true;
            break;
        case 2:
            l.known = true;
            l.maxBitDepth = 10;
            break;
        // The low byte alone does not settle the limits here: the constraint bits do. With bits
        // 21, 19 and 17 all clear the result is 10 bits, chroma mode 2 and not intra only.
        case 4:
            l.known = true;
            l.maxBitDepth = (profile & HEVC_MAX_8BIT) ? 8 : 10;
            l.maxChromaMode = (profile & HEVC_MAX_420) ? 1 : 2;
            l.intraOnly = (profile & HEVC_INTRA) != 0;
            break;
        default:
            break;
        }
        return l;
    }
    if (profile & 0xFF000000)
        return l;
    l.codec = AL_CODEC_AVC;
    l.known = true;
    switch (idc) {
    case 66:
        l.baseline = true;
        l.x264Name = "baseline";
        break;
    case 77:
        l.x264Name = "main";
        break;
    case 100:
        l.x264Name = "high";
        break;
    case 110:
        l.maxBitDepth = 10;
        // For example 0x86E is 110 with bit 11 set: 10 bits, intra only. Plain 110 (0x6E) has the
        // same depth but allows other pictures.
        l.intraOnly = (profile & AVC_INTRA) != 0;
        l.x264Name = "high10";
        break;
    case 122:
        l.maxBitDepth = 10;
        l.maxChromaMode = 2;
        l.intraOnly = (profile & AVC_INTRA) != 0;
        l.x264Name = "high422";
        break;
    default:
        l.known = false;
        break;
    }
    return l;
}

uint32_t GetDefaultProfile(AL_ECodec codec, int chromaMode, int bitDepth)
{
    if (codec == AL_CODEC_HEVC) {
        // Chroma mode 2 takes the 10-bit profile at either depth, since the limits are maxima.
        // GetProfileLimits reads 0x1D08004 back as number 4 with bits 21, 19 and 17 clear, so the
        // result passes AL_Settings_CheckCoherency.
        if (chromaMode >= 2)
            return 0x1D08004; // Main 4:2:2 10
        return bitDepth > 8 ? 0x1000002 : 0x1000001;
    }
    if (chromaMode >= 2)
        return 122;
    return bitDepth > 8 ? 110 : 100;
}

} // namespace Vcu

namespace {

// A picture format packs three hex digits: 0x2AA is chroma mode 2, chroma depth 10 and luma depth
// 10.
int ChromaOf(uint32_t picFormat) { return static_cast<int>((picFormat >> 8) & 0xF); }
int ChromaDepthOf(uint32_t picFormat) { return static_cast<int>((picFormat >> 4) & 0xF); }
int LumaDepthOf(uint32_t picFormat) { return static_cast<int>(picFormat & 0xF); }

void Say(FILE* out, const char* format, unsigned a, unsigned b = 0)
{
    if (!out)
        return;
    std::fprintf(out, format, a, b);
    std::fputc('\n', out);
}

} // namespace

void AL_Settings_SetDefaults(AL_TEncSettings* settings)
{
    if (settings)
        *settings = AL_TEncSettings{};
}

void AL_Settings_SetDefaultParam(AL_TEncSettings* settings)
{
    if (!settings)
        return;
    AL_TEncChanParam& ch = settings->tChParam[0];
    // A profile of 0 means not chosen; a profile already set is kept, even one that does not fit
    // the format.
    if (ch.eProfile == 0)
        ch.eProfile = Vcu::GetDefaultProfile(settings->eCodec, ChromaOf(ch.ePicFormat), LumaDepthOf(ch.ePicFormat));
    AL_TRCParam& rc = ch.tRCParam;
    // The buffer size is in 90 kHz ticks, so 90000 is one second of the bit rate.
    if (rc.uCPBSize == 0)
        rc.uCPBSize = 90000;
    // Runs after the buffer size is settled: a delay of 0 or longer than the buffer becomes half
    // of it, 45000 for the default 90000.
    if (rc.uInitialRemDelay == 0 || rc.uInitialRemDelay > rc.uCPBSize)
        rc.uInitialRemDelay = rc.uCPBSize / 2;
    if (rc.uMaxBitRate < rc.uTargetBitRate)
        rc.uMaxBitRate = rc.uTargetBitRate;
    if (ch.tGopParam.uFreqIDR <= 0)
        ch.tGopParam.uFreqIDR = ch.tGopParam.uGopLength;
}

// Returns the number of errors, 0 for valid settings and 1 for null ones. Checking goes on after
// an error so that one call reports them all; a null out silences the text but not the count.
int AL_Settings_CheckValidity(const AL_TEncSettings* settings, const AL_TEncSettings*, FILE* out)
{
    if (!settings) {
        Say(out, "no settings", 0);
        return 1;
    }
    const AL_TEncChanParam& ch = settings->tChParam[0];
    int errors = 0;
    auto fail = [&](const char* format, unsigned a, unsigned b = 0) {
        Say(out, format, a, b);
        ++errors;
    };
    if (settings->eCodec != AL_CODEC_AVC && settings->eCodec != AL_CODEC_HEVC)
        fail("invalid codec %u", static_cast<unsigned>(settings->eCodec));
    const int chroma = ChromaOf(ch.ePicFormat);
    const int depth = LumaDepthOf(ch.ePicFormat);
    if ((chroma != AL_CHROMA_4_2_0 && chroma != AL_CHROMA_4_2_2) || (depth != 8 && depth != 10) ||
        ChromaDepthOf(ch.ePicFormat) != depth)
        fail("invalid picture format 0x%X", ch.ePicFormat);
    if (ch.uSrcBitDepth != depth)
        fail("source bit depth %u differs from the picture format's %u", ch.uSrcBitDepth, static_cast<unsigned>(depth));
    if (ch.uEncWidth < 16 || ch.uEncHeight < 16 || ch.uEncWidth % 2 || ch.uEncHeight % 2)
        fail("invalid picture size %ux%u (even, at least 16)", ch.uEncWidth, ch.uEncHeight);
    if (ch.uSrcWidth != ch.uEncWidth || ch.uSrcHeight != ch.uEncHeight)
        fail("source size %ux%u differs from the encoded size", ch.uSrcWidth, ch.uSrcHeight);
    // At most one slice per 16-line row, counting a partial last row: 1080 lines give (1080 + 15)
    // / 16 = 68.
    if (ch.uNumSlices == 0 || ch.uNumSlices > (ch.uEncHeight + 15) / 16)
        fail("invalid number of slices %u (1 to %u)", ch.uNumSlices, (ch.uEncHeight + 15u) / 16u);
    const AL_TRCParam& rc = ch.tRCParam;
    if (rc.uFrameRate == 0 || rc.uClkRatio == 0)
        fail("invalid frame rate %u with clock ratio %u", rc.uFrameRate, rc.uClkRatio);
    // The chain reports at most one rate-control error: the QP matters only in constant-QP mode
    // and the target bit rate only in the others.
    if (rc.eRCMode > AL_RC_CAPPED_VBR)
        fail("rate-control mode %u is not supported", rc.eRCMode);
    else if (rc.eRCMode == AL_RC_CONST_QP && (rc.iInitialQP < 0 || rc.iInitialQP > 51))
        fail("invalid QP %u", static_cast<unsigned>(rc.iInitialQP));
    else if (rc.eRCMode != AL_RC_CONST_QP && rc.uTargetBitRate == 0)
        fail("target bit rate 0 with rate-control mode %u", rc.eRCMode);
    if (ch.tGopParam.uNumB > 4)
        fail("invalid number of B pictures %u (0 to 4)", ch.tGopParam.uNumB);
    return errors;
}

// Returns the number of changes made, or -1 for null settings or a FourCC that does not match.
// Both failures return before anything is written, so the settings are then untouched.
int AL_Settings_CheckCoherency(AL_TEncSettings* settings, const AL_TEncSettings*, uint32_t fourCC, FILE* out)
{
    if (!settings)
        return -1;
    AL_TEncChanParam& ch = settings->tChParam[0];
    const int chroma = ChromaOf(ch.ePicFormat);
    const int depth = LumaDepthOf(ch.ePicFormat);
    const AL_TPicFormat source = AL_EncGetSrcPicFormat(static_cast<e_ChromaMode>(chroma), static_cast<uint8_t>(depth),
        AL_GetSrcStorageMode(static_cast<AL_ESrcMode>(ch.eSrcMode)), false);
    if (fourCC == 0 || AL_GetFourCC(source) != fourCC) {
        Say(out, "source FourCC 0x%X does not fit picture format 0x%X", fourCC, ch.ePicFormat);
        return -1;
    }
    int changes = 0;
    Vcu::ProfileLimits limits = Vcu::GetProfileLimits(ch.eProfile);
    // An AVC stream of 10 bits with profile 100 fails on depth (8 < 10) and gets profile 110.
    if (!limits.known || limits.codec != settings->eCodec || limits.maxBitDepth < depth ||
        limits.maxChromaMode < chroma) {
        const uint32_t profile = Vcu::GetDefaultProfile(settings->eCodec, chroma, depth);
        Say(out, "profile 0x%X does not carry the stream: profile 0x%X", ch.eProfile, profile);
        ch.eProfile = profile;
        // The checks below must judge the new profile. If intra-only 0x86E is replaced by 122 for
        // a 4:2:2 stream, stale limits would still force the GOP length to 1.
        limits = Vcu::GetProfileLimits(profile);
        ++changes;
    }
    if ((limits.baseline || limits.intraOnly) && ch.tGopParam.uNumB != 0) {
        Say(out, "profile 0x%X has no B pictures: %u B pictures dropped", ch.eProfile, ch.tGopParam.uNumB);
        ch.tGopParam.uNumB = 0;
        ++changes;
    }
    if (limits.intraOnly && ch.tGopParam.uGopLength != 1) {
        Say(out, "intra profile 0x%X: GOP length %u set to 1", ch.eProfile, ch.tGopParam.uGopLength);
        ch.tGopParam.uGopLength = 1;
        ++changes;
    }
    return changes;
}
