/*
 * Supplies default decoder settings and checks a filled-in set in two passes. The validity check
 * looks at fields one by one and returns the number of errors, while the coherency check looks at
 * how fields fit together and may correct them in place. Messages go to the given stream, and a
 * null stream silences them without changing the results.
 */
#include "vcu/DecSettings.h"
#include "vcu/TestHooks.h"

namespace {

void Say(FILE* out, const char* text)
{
    if (out)
        std::fprintf(out, "%s\n", text);
}

} // namespace

void AL_DecSettings_SetDefaults(AL_TDecSettings* settings)
{
    if (settings)
        *settings = AL_TDecSettings();
}

int AL_DecSettings_CheckValidity(AL_TDecSettings* settings, FILE* out)
{
    if (!settings) {
        Say(out, "Invalid decoder settings: none given");
        return 1;
    }
    // Checking goes on after a failure, so one call reports each bad field: a wrong codec together
    // with a negative width returns 2.
    int errors = 0;
    if (Vcu::TakeTestFailure(Vcu::TestFailure::DecSettingsValid)) {
        Say(out, "Invalid decoder settings: failure requested by a test");
        ++errors;
    }
    if (settings->eCodec != AL_CODEC_AVC && settings->eCodec != AL_CODEC_HEVC) {
        Say(out, "Invalid codec");
        ++errors;
    }
    if (settings->eInputMode != AL_DEC_UNSPLIT_INPUT && settings->eInputMode != AL_DEC_SPLIT_INPUT) {
        Say(out, "Invalid input mode");
        ++errors;
    }
    if (settings->eDecUnit != AL_AU_UNIT && settings->eDecUnit != AL_VCL_NAL_UNIT) {
        Say(out, "Invalid decoding unit");
        ++errors;
    }
    if (settings->eDpbMode != AL_DPB_NORMAL && settings->eDpbMode != AL_DPB_NO_REORDERING) {
        Say(out, "Invalid DPB mode");
        ++errors;
    }
    if (settings->eFBStorageMode != AL_FB_RASTER || settings->bFrameBufferCompression) {
        Say(out, "Only uncompressed raster frame buffers are supported");
        ++errors;
    }
    // Zero passes, only negative sizes are refused.
    if (settings->tStream.tDim.width < 0 || settings->tStream.tDim.height < 0) {
        Say(out, "Invalid stream dimension");
        ++errors;
    }
    return errors;
}

// Returns -1 when the settings cannot be used, otherwise the number of fields changed. A second
// call on corrected settings returns 0.
int AL_DecSettings_CheckCoherency(AL_TDecSettings* settings, FILE* out)
{
    if (!settings || Vcu::TakeTestFailure(Vcu::TestFailure::DecSettingsCohere)) {
        Say(out, "Decoder settings cannot agree");
        return -1;
    }
    // A bit depth of 0 skips both the depth and the chroma check, so the chroma mode counts only
    // once a depth is given.
    const AL_TStreamSettings& s = settings->tStream;
    if (s.iBitDepth != 0 && s.iBitDepth != 8 && s.iBitDepth != 10) {
        Say(out, "Expected bit depth not supported");
        return -1;
    }
    if (s.iBitDepth != 0 && s.eChroma != AL_CHROMA_4_2_0 && s.eChroma != AL_CHROMA_4_2_2) {
        Say(out, "Expected chroma mode not supported");
        return -1;
    }
    int changed = 0;
    // Sub-frame decoding without reordering belong together.
    if (settings->eDecUnit == AL_VCL_NAL_UNIT && settings->eDpbMode != AL_DPB_NO_REORDERING) {
        Say(out, "Sub-frame decoding needs the no-reordering DPB: DPB mode changed");
        settings->eDpbMode = AL_DPB_NO_REORDERING;
        ++changed;
    }
    return changed;
}
