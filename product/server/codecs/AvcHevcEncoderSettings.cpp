// The expert settings of the AVC/HEVC encoder (list "VcuEncode", row ".1"):
// their catalogue, how an operation stores them, their loading at
// construction, and the correction of the controller's settings that the
// codec unit cannot take.

#include "codecs/AvcHevcEncoder.h"

#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/Op.h"

#include <log4cpp/Category.hh>

#include <string>
#include <utility>
#include <vector>

namespace {

// Name handed to GetVarByPath when UpdateVars reads the stored values.
const char* const USER = "trm.server";

// The fallback for a number is T(), which is 0. The bool and string forms below are
// specializations and must stay ahead of the first use that would instantiate them, which happens
// through Store in the catalogue.
template <typename T>
T Convert(const std::string& text)
{
    return TRM::TextToNumber<T>(text, T());
}

// True only for a value that converts to 1.
template <>
bool Convert<bool>(const std::string& text)
{
    // Going through a number keeps the rule strict: "1" gives true, while "0" and "2" both give
    // false.
    return TRM::TextToNumber<uint32_t>(text, 0) == 1;
}

// Text settings such as the stream URL and the file path are taken over unchanged, without parsing
// or trimming.
template <>
std::string Convert<std::string>(const std::string& text)
{
    return text;
}

// T is deduced from the field, so the field's type alone decides how the text is parsed; changing
// a type in the settings record changes the parsing too. The changed mark is only ever raised: if
// one operation alters a value and the next repeats it, the mark stays true.
template <typename T>
void Store(bool& changed, T& stored, const std::string& text)
{
    SetAndMark(changed, stored, Convert<T>(text));
}

// A signed setting kept in an unsigned field of the engine's record.
void StoreSigned(bool& changed, uint32_t& stored, const std::string& text)
{
    // Parsing as signed first lets "-1" through: it becomes int32_t -1 and is stored as
    // 4294967295. The comparison in SetAndMark then runs on the unsigned form, so storing "-1"
    // again counts as no change.
    SetAndMark(changed, stored, static_cast<uint32_t>(Convert<int32_t>(text)));
}

} // namespace

// One setting of the catalogue: its label, the flag an operation raises
// (none: only loaded at construction) and how its value is stored.
struct AvcHevcEncoderSetting {
    enum Flag_e { GENERAL, INPUT, OUTPUT, NONE };
    const char* label;
    Flag_e flag;
    // Takes the encoder as a parameter because one table serves every encoder object. The function
    // raises changed when the value differs and leaves it alone otherwise, so a caller can pass a
    // flag that is already up.
    void (*store)(AvcHevcEncoder& e, const std::string& text, bool& changed);
};

// The catalogue in the order operations are matched. Stores run under the
// settings lock.
#define QRL_SETTING(label, flag, statement)                                                                     \
    AvcHevcEncoderSetting                                                                                       \
    {                                                                                                           \
        label, AvcHevcEncoderSetting::flag, [](AvcHevcEncoder& e, const std::string& t, bool& c) { statement; } \
    }
// ExecuteOp, through FindSetting, and UpdateVars both work from this table, so one new entry makes
// a setting both changeable and loaded. Since the lambdas are written inside a member function,
// they have the encoder's own access to m_Settings.
const AvcHevcEncoderSetting* AvcHevcEncoder::Catalogue(size_t& count)
{
    // Static, so the entry pointers that FindSetting returns stay valid after the call. The
    // lambdas capture nothing, which is what lets them convert to the plain function pointer of
    // the store field.
    static const AvcHevcEncoderSetting settings[] = {
        QRL_SETTING("vcuencodeInputDelayMode", INPUT, Store(c, e.m_Settings.inputDelayMode, t)),
        QRL_SETTING("vcuencodeInputDelayRatio", INPUT, Store(c, e.m_Settings.inputDelayRatio, t)),
        QRL_SETTING("vcuencodeInputLogFreq", INPUT, Store(c, e.m_Settings.inputLogFreq, t)),
        QRL_SETTING("vcuencodeOutputLogFreq", OUTPUT, Store(c, e.m_Settings.outputLogFreq, t)),
        QRL_SETTING("vcuencodeOutputFpgaState", GENERAL, Store(c, e.m_Settings.fpgaOutput, t)),
        QRL_SETTING("vcuencodeOutputTsState", GENERAL, Store(c, e.m_Settings.tsOutput, t)),
        QRL_SETTING("vcuencodeOutputFileState", GENERAL, Store(c, e.m_Settings.fileOutput, t)),
        QRL_SETTING("vcuencodeOutputTsUrl", GENERAL, Store(c, e.m_Settings.tsUrl, t)),
        QRL_SETTING("vcuencodeOutputFilePath", GENERAL, Store(c, e.m_Settings.filePath, t)),
        QRL_SETTING("vcuencodeLogFreq", GENERAL, Store(c, e.m_Settings.config.logFreq, t)),
        QRL_SETTING("vcuencodeLogDetailedState", GENERAL, Store(c, e.m_Settings.config.logDetailedState, t)),
        QRL_SETTING("vcuencodeLogDelayTarget", GENERAL, Store(c, e.m_Settings.config.logDelayTarget, t)),
        QRL_SETTING("vcuencodeLogDelayTolerance", GENERAL, Store(c, e.m_Settings.config.logDelayTolerance, t)),
        QRL_SETTING("vcuencodeLatencyMode", GENERAL, Store(c, e.m_Settings.config.latencyMode, t)),
        QRL_SETTING("vcuencodeExpertModeState", GENERAL, Store(c, e.m_Settings.config.expertModeState, t)),
        QRL_SETTING("vcuencodeRateCtrlMode", GENERAL, Store(c, e.m_Settings.config.rateCtrlMode, t)),
        QRL_SETTING("vcuencodeSliceQP", NONE, Store(c, e.m_Settings.config.sliceQP, t)),
        QRL_SETTING("vcuencodeInitialDelayMs", GENERAL, Store(c, e.m_Settings.config.initialDelayMs, t)),
        QRL_SETTING("vcuencodeCPBSizeMs", GENERAL, Store(c, e.m_Settings.config.cpbSizeMs, t)),
        QRL_SETTING("vcuencodeSceneChangeResilience", NONE,
            StoreSigned(c, e.m_Settings.config.sceneChangeResilience, t)),
        QRL_SETTING("vcuencodeMaxPictureSizeKb", NONE, Store(c, e.m_Settings.config.maxPictureSizeKb, t)),
        QRL_SETTING("vcuencodeGopCtrlMode", GENERAL, Store(c, e.m_Settings.config.gopCtrlMode, t)),
        QRL_SETTING("vcuencodeGopSize", GENERAL, Store(c, e.m_Settings.config.gopSize, t)),
        QRL_SETTING("vcuencodeNumBFrames", GENERAL, Store(c, e.m_Settings.config.numBFrames, t)),
        QRL_SETTING("vcuencodeFreqIDR", GENERAL, Store(c, e.m_Settings.config.freqIDR, t)),
        QRL_SETTING("vcuencodeGopGdrMode", GENERAL, Store(c, e.m_Settings.config.gopGdrMode, t)),
        QRL_SETTING("vcuencodeFreqRp", GENERAL, Store(c, e.m_Settings.config.freqRp, t)),
        QRL_SETTING("vcuencodeAvcProfile", GENERAL, Store(c, e.m_Settings.config.avcProfile, t)),
        QRL_SETTING("vcuencodeHevcProfile", GENERAL, Store(c, e.m_Settings.config.hevcProfile, t)),
        QRL_SETTING("vcuencodeAvcLevel", GENERAL, Store(c, e.m_Settings.config.avcLevel, t)),
        QRL_SETTING("vcuencodeHevcLevel", GENERAL, Store(c, e.m_Settings.config.hevcLevel, t)),
        QRL_SETTING("vcuencodeHevcTier", GENERAL, Store(c, e.m_Settings.config.hevcTier, t)),
        QRL_SETTING("vcuencodeAvcEntropyMode", NONE, StoreSigned(c, e.m_Settings.config.avcEntropyMode, t)),
        QRL_SETTING("vcuencodeNumSlices", GENERAL, Store(c, e.m_Settings.config.numSlices, t)),
        QRL_SETTING("vcuencodeCodecUnitQpMode", NONE, StoreSigned(c, e.m_Settings.config.codecUnitQpMode, t)),
        QRL_SETTING("vcuencodeLoopFilterState", NONE, Store(c, e.m_Settings.config.loopFilterState, t)),
        QRL_SETTING("vcuencodePrefetchState", GENERAL, Store(c, e.m_Settings.config.prefetchState, t)),
    };
    // Taken from the array itself, so adding or removing an entry needs no second edit.
    count = sizeof(settings) / sizeof(settings[0]);
    return settings;
}
#undef QRL_SETTING

// Linear search for an exact, case-sensitive match. With a duplicate label the first entry would
// win; an unknown label gives nullptr, which ExecuteOp has to check.
const AvcHevcEncoderSetting* AvcHevcEncoder::FindSetting(const std::string& label)
{
    size_t count = 0;
    const AvcHevcEncoderSetting* settings = Catalogue(count);
    for (size_t i = 0; i < count; ++i)
        if (label == settings[i].label)
            return &settings[i];
    return nullptr;
}

// Turns the flag kind of a catalogue entry into the member to raise. The pointer leads into
// m_Flags, so it may only be used while m_SettingsLock is held. NONE ends in the default branch,
// and its nullptr makes ExecuteOp skip the store.
bool* AvcHevcEncoder::FlagOf(int flag)
{
    switch (flag) {
    case AvcHevcEncoderSetting::GENERAL: return &m_Flags.general;
    case AvcHevcEncoderSetting::INPUT: return &m_Flags.input;
    case AvcHevcEncoderSetting::OUTPUT: return &m_Flags.output;
    default: return nullptr;
    }
}

// Only records the new value and raises its flag; applying it is left to the CommitConfig task
// that HandleTrmEvent schedules once the transaction is committed. Several operations of one
// transaction thus lead to one configuration run.
void AvcHevcEncoder::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    m_Logger.debug("%s label %s, inst %s", "ExecuteOp", op.GetLabel().c_str(), op.GetInst().OidStr().c_str());
    const AvcHevcEncoderSetting* setting = FindSetting(op.GetLabel());
    if (setting) {
        // Value and flag change under one hold, so whoever sees the flag under this lock also sees
        // the value that raised it.
        std::lock_guard<std::mutex> g(m_SettingsLock);
        // Settings without a flag take effect when the component is built again.
        if (bool* flag = FlagOf(setting->flag))
            setting->store(*this, op.GetValueText(), *flag);
    }
    // Reached for unknown labels and for settings without a flag as well, so these count as
    // executed although nothing was stored.
    op.MarkExecuted();
}

// Schedules CommitConfig after a committed transaction, provided some flag is up. The flags are
// only read here, not cleared.
void AvcHevcEncoder::HandleTrmEvent(TrmEvent_e event)
{
    if (event != TRM::ITrmHandler::TRM_EVENT_TXN_COMMITTED)
        return;
    {
        // The inner block drops the settings lock before m_EventLock is taken. The two are not
        // nested here, so this method imposes no order between them.
        std::lock_guard<std::mutex> g(m_SettingsLock);
        if (!m_Flags.general && !m_Flags.input && !m_Flags.output)
            return;
    }
    std::lock_guard<std::mutex> g(m_EventLock);
    // Tested under m_EventLock, the same hold in which the event is added, so no event can slip in
    // after another holder of this lock has set m_Closing.
    if (m_Closing)
        return;
    // The event of an earlier commit is cancelled before its handle is overwritten; otherwise that
    // handle would be lost and commits in quick succession would queue several runs.
    m_CommitEvent.Cancel();
    m_CommitEvent = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &AvcHevcEncoder::CommitConfig), 0, false);
}

// Runs each catalogue entry's store on the value found in the data engine, including the entries
// marked NONE, which ExecuteOp does not store.
void AvcHevcEncoder::UpdateVars()
{
    size_t count = 0;
    const AvcHevcEncoderSetting* settings = Catalogue(count);
    std::lock_guard<std::mutex> g(m_SettingsLock);
    for (size_t i = 0; i < count; ++i) {
        // The path is the label followed by the row's instance, for example vcuencodeGopSize.1 for
        // row ".1".
        const std::string text =
            m_Data.GetVarByPath(USER, std::string(settings[i].label) + m_RowInst.OidStr()).GetValue().ToString("");
        // A throwaway mark: the result of the comparison is not needed, because all flags are
        // raised after the loop.
        bool changed = false;
        settings[i].store(*this, text, changed);
    }
    // Raised even if the loaded values equal the defaults, so the next committed transaction
    // schedules a full configuration without any operation having changed a setting.
    m_Flags.general = m_Flags.input = m_Flags.output = true;
}

// Works in two phases: under the lock it corrects the stored settings and notes each replacement,
// then it publishes the notes to the controller's variables. If all settings are acceptable, the
// list stays empty and nothing is written.
void AvcHevcEncoder::CorrectConfig()
{
    std::vector<std::pair<const char*, uint32_t>> writes;
    {
        std::lock_guard<std::mutex> g(m_SettingsLock);
        Settings_t& s = m_Settings;
        // Corrects the field at once and queues the same value for the controller, so both sides
        // end up equal. The generic parameter lets one lambda serve the different enum types and
        // the bitrate. Labels are kept as bare pointers, so they must be string literals or live
        // as long as the list.
        auto replace = [&writes](const char* label, auto& stored, uint32_t value) {
            stored = static_cast<std::remove_reference_t<decltype(stored)>>(value);
            writes.emplace_back(label, value);
        };
        if (s.codec != VIDEO_CODEC_AVC && s.codec != VIDEO_CODEC_HEVC) {
            m_Logger.warn("unsupport codec %d, change to %d", static_cast<int>(s.codec), VIDEO_CODEC_HEVC);
            replace("videoencodeCodec", s.codec, VIDEO_CODEC_HEVC);
        }
        CodecFormat_t& f = s.format;
        // Automatic mode replaces chroma and depth too, even if the manual values were acceptable:
        // a stored 4:2:0 with 10 bits becomes 4:2:2 with 8 bits.
        if (f.colorMode == VIDEO_COLOR_MODE_AUTO) {
            m_Logger.warn("unsupport color mode %d, change it to %d", VIDEO_COLOR_MODE_AUTO, VIDEO_COLOR_MODE_MANUAL);
            replace("videoencodeColorMode", f.colorMode, VIDEO_COLOR_MODE_MANUAL);
            replace("videoencodeChromaFormat", f.manualChroma, VIDEO_CHROMA_FORMAT_YCBCR422);
            replace("videoencodeColorDepth", f.manualDepth, VIDEO_COLOR_DEPTH_8BIT);
        } else {
            // Outside automatic mode chroma and depth are judged separately, and an acceptable one
            // is kept: 4:2:0 with an unsupported depth stays 4:2:0 and only the depth falls to 8
            // bits.
            if (f.manualChroma != VIDEO_CHROMA_FORMAT_YCBCR420 && f.manualChroma != VIDEO_CHROMA_FORMAT_YCBCR422) {
                m_Logger.warn("unsupport chroma format %d, change it to %d", static_cast<int>(f.manualChroma),
                    VIDEO_CHROMA_FORMAT_YCBCR422);
                replace("videoencodeChromaFormat", f.manualChroma, VIDEO_CHROMA_FORMAT_YCBCR422);
            }
            if (f.manualDepth != VIDEO_COLOR_DEPTH_8BIT && f.manualDepth != VIDEO_COLOR_DEPTH_10BIT) {
                m_Logger.warn("unsupport color depth %d, change it to %d", static_cast<int>(f.manualDepth),
                    VIDEO_COLOR_DEPTH_8BIT);
                replace("videoencodeColorDepth", f.manualDepth, VIDEO_COLOR_DEPTH_8BIT);
            }
        }
        if (s.bitrateMode != VIDEO_BITRATE_MODE_MBPS && s.bitrateMode != VIDEO_BITRATE_MODE_AUTO) {
            m_Logger.warn("unsupport bitrate mode, change it to auto");
            replace("videoencodeBitrateMode", s.bitrateMode, VIDEO_BITRATE_MODE_AUTO);
        }
        // The limit holds only while expert mode is off, and a bitrate equal to it is kept. The
        // unsigned cast makes a negative value very large, so it is replaced as well.
        if (!s.config.expertModeState && static_cast<uint32_t>(s.bitrate) > MAX_SIMPLE_BITRATE) {
            m_Logger.warn("unsupport bitrate %uMbps, change it to %uMbps", static_cast<unsigned>(s.bitrate),
                MAX_SIMPLE_BITRATE);
            replace("videoencodeBitrate", s.bitrate, MAX_SIMPLE_BITRATE);
        }
    }
    // Outside the lock: the controller follows these variables and calls
    // the setters back.
    for (const auto& w : writes)
        m_Data.UpdateVar(w.first, m_VideoEncodeInst, std::to_string(w.second));
}
