/*
 * Keeps the video encoders of a transmitter unit in step with the database. Operations on the
 * encode rows and events of the followed input variables pass through setters that hand the value
 * to an encoder and mark it as changed. A committed transaction, or an input event that was taken,
 * then schedules ApplyUpdates, which commits the marked encoders and starts UpdateStatus; that
 * writes their status back to the rows and arms itself again. In any other unit mode the
 * constructor registers nothing and creates no encoder, so the remaining methods find an empty
 * list.
 */
#include "control/EncoderController.h"

#include "audio/AudioEncoderService.h"
#include "codecs/AvcHevcEncoder.h"
#include "codecs/IpmxEncoder.h"
#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

// Each label comes with the instance to follow. Follow uses the table for both directions, so a
// subscription and its removal cannot drift apart. A label added here also needs a branch in
// HandleEvent and a first read in SetupEncoder.
const std::pair<const char*, const char*> FOLLOWED[] = {
    {"inputselectionActiveVideoFormat", ".0"},
    {"inputselectionActiveVideoTimingStandard", ".0"},
    {"inputselectionActiveVideoChromaFormat", ".0"},
    {"inputselectionActiveVideoColorDepth", ".0"},
    {"hdmiinputVideoColorimetry", ".1"},
};

// The JPEG XS output bit rate last reported, one for the whole process.
std::atomic<uint32_t> g_LastReportedBitrate{0};

} // namespace

EncoderController::EncoderController(const TRM::COid& inst, TRM::CTrmServer& server, ZQ::CSchedule& schedule,
                                     IpmxFpgaHal& ipmx, EncoderFactory factory)
    : m_Logger(log4cpp::Category::getInstance("qrl.EncoderController"))
    , m_Server(server)
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Events(schedule, SLOTS)
    , m_IpmxFpgaHal(ipmx)
    , m_Inst(inst)
{
    // The mode is read once, here; the handlers and the destructor go by this copy and not by the
    // database.
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    if (m_UnitMode != UNIT_MODE_TRANSMITTER)
        return;
    server.RegTrmEventHandler(this);
    // Both groups name this object as their handler, which is what brings their operations to
    // ExecuteOp.
    m_DataEngine.CreateGroup("VideoEncode", m_FirstInst, this);
    m_DataEngine.CreateGroup("VideoEncode", m_SecondInst, this);
    Follow(true);
    SetupEncoders(factory);
}

EncoderController::~EncoderController()
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        // No operation or event reaches the object once it is gone, and no
        // task of it runs afterwards. The groups stay.
        m_DataEngine.UnregHandler(this);
        Follow(false);
    }
    // The events are closed before the encoders are released, because ApplyUpdates and
    // UpdateStatus work on m_Encoders and UpdateStatus keeps arming itself.
    m_Events.Close();
    m_UpdateVars.Clear();
    m_AudioEncoder.reset();
    m_Encoders.clear();
}

void EncoderController::Follow(bool follow)
{
    for (const auto& f : FOLLOWED) {
        if (follow)
            m_DataEngine.Subscribe(f.first, this, f.second);
        else
            m_DataEngine.Unsubscribe(f.first, this, f.second);
    }
}

// Falls back to 0 when the value gives no number. The input relays below take 0 as "not known" and
// do not pass it to an encoder.
uint32_t EncoderController::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

void EncoderController::Write(const char* label, const TRM::COid& inst, const std::string& text)
{
    m_DataEngine.UpdateVar(label, inst, text, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

// An encoder's position in m_Encoders is its index everywhere else: row instance, changed flag and
// the lookup in RestartVcuStreamGop. The order of creation must therefore stay as it is. A given
// factory replaces both built-in kinds.
void EncoderController::SetupEncoders(const EncoderFactory& factory)
{
    for (unsigned i = 0; i < ENCODERS; ++i) {
        if (factory)
            m_Encoders.push_back(factory(i));
        else if (i == 0)
            m_Encoders.push_back(std::make_shared<IpmxEncoder>(m_IpmxFpgaHal));
        else
            m_Encoders.push_back(std::make_shared<AvcHevcEncoder>(m_Server, m_Schedule, m_SecondInst));
    }
    for (size_t i = 0; i < m_Encoders.size(); ++i) {
        m_EncoderChanged[i] = true;
        SetupEncoder(static_cast<int>(i));
    }
    m_AudioEncoder = std::make_shared<AudioEncoderService>(m_Server, m_Schedule, m_FirstInst);
    // The first commit takes the same scheduled path as later ones. It also sets the status
    // polling going, since ApplyUpdates arms UpdateStatus at its end.
    m_Events.Post(ZQ::CSchedule::Task(this, &EncoderController::ApplyUpdates), 0);
}

// Brings a new encoder to what the database holds, since operations and events report only later
// changes. The row's own settings go through the setters that ExecuteOp uses, the input's
// properties through the relays that HandleEvent uses.
void EncoderController::SetupEncoder(int index)
{
    m_Logger.debug("%s(%u)", "SetupEncoder", unsigned(__LINE__));
    const TRM::COid& inst = InstanceOf(index);
    const uint32_t state = ReadVar("videoencodeState", inst);
    const uint32_t codec = ReadVar("videoencodeCodec", inst);
    const uint32_t colorMode = ReadVar("videoencodeColorMode", inst);
    const uint32_t chroma = ReadVar("videoencodeChromaFormat", inst);
    const uint32_t depth = ReadVar("videoencodeColorDepth", inst);
    const uint32_t bitrateMode = ReadVar("videoencodeBitrateMode", inst);
    const uint32_t bpp = ReadVar("videoencodeTicoBpp", inst);
    const uint32_t formatMode = ReadVar("videoencodeFormatMode", inst);
    const uint32_t resolution = ReadVar("videoencodeManualResolution", inst);
    const uint32_t rate = ReadVar("videoencodeManualFrameRate", inst);
    // Read as a signed number, unlike the others, because SetBitrate takes an int.
    const int bitrate = m_DataEngine.GetVar(DB_AUTH_USER, "videoencodeBitrate", inst).GetValue().ToInt32(0);

    SetState(index, static_cast<Enable_e>(state));
    SetCodec(index, static_cast<VideoCodec_e>(codec));
    SetColorMode(index, static_cast<VideoColorMode_e>(colorMode));
    SetChromaFormat(index, static_cast<VideoChromaFormat_e>(chroma));
    SetColorDepth(index, static_cast<VideoColorDepth_e>(depth));
    SetBitrateMode(index, static_cast<VideoBitrateMode_e>(bitrateMode));
    SetBitsPerPixel(index, static_cast<VideoBpp_e>(bpp));
    SetFormatMode(index, static_cast<ModeAutoManual_e>(formatMode));
    // Resolution and frame rate are two variables, but the encoder takes a single display format,
    // so they are always translated as a pair.
    SetManualFormat(index, IpmxCommon::GetTranslateVideoFormat(static_cast<VideoResolution_e>(resolution),
                                                               static_cast<VideoFrameRate_e>(rate)));
    SetBitrate(index, bitrate);

    // The selected input is instance 0, while the colorimetry comes from instance 1 of the HDMI
    // input; both match the instances in FOLLOWED.
    const TRM::COid input(0);
    UpdateInputFormat(index, ReadVar("inputselectionActiveVideoFormat", input));
    UpdateInputTimingStd(index, ReadVar("inputselectionActiveVideoTimingStandard", input));
    UpdateInputChromaFormat(index, ReadVar("inputselectionActiveVideoChromaFormat", input));
    UpdateInputColorDepth(index, ReadVar("inputselectionActiveVideoColorDepth", input));
    UpdateInputColorimetry(index, ReadVar("hdmiinputVideoColorimetry", TRM::COid(1)));
}

// The one way for the setters to reach an encoder, so that no setting is handed over without
// marking the encoder for ApplyUpdates. The index is not checked here: ExecuteOp tests it against
// the list, and the loops over the encoders stay within it.
VideoEncoder& EncoderController::Marked(int index)
{
    m_EncoderChanged[index] = true;
    return *m_Encoders[index];
}

// Only ENABLE_ON switches the encoder on; any other number from the database counts as off.
void EncoderController::SetState(int index, Enable_e value) { Marked(index).SetState(value == ENABLE_ON); }
void EncoderController::SetCodec(int index, VideoCodec_e value) { Marked(index).SetCodec(value); }
void EncoderController::SetColorMode(int index, VideoColorMode_e value) { Marked(index).SetColorMode(value); }
void EncoderController::SetChromaFormat(int index, VideoChromaFormat_e value) { Marked(index).SetChromaFormat(value); }
void EncoderController::SetColorDepth(int index, VideoColorDepth_e value) { Marked(index).SetColorDepth(value); }
void EncoderController::SetBitrateMode(int index, VideoBitrateMode_e value) { Marked(index).SetBitrateMode(value); }
void EncoderController::SetBitsPerPixel(int index, VideoBpp_e value) { Marked(index).SetBitsPerPixel(value); }
void EncoderController::SetBitrate(int index, int value) { Marked(index).SetBitrate(value); }
void EncoderController::SetFormatMode(int index, ModeAutoManual_e value) { Marked(index).SetFormatMode(value); }
void EncoderController::SetManualFormat(int index, DisplayType_e value) { Marked(index).SetManualFormat(value); }
void EncoderController::SetInputFormat(int index, DisplayType_e value) { Marked(index).SetInputFormat(value); }
void EncoderController::SetInputTimingStd(int index, VideoTimingStandard_e value)
{
    Marked(index).SetInputTimingStd(value);
}
void EncoderController::SetInputChromaFormat(int index, VideoChromaFormat_e value)
{
    Marked(index).SetInputChromaFormat(value);
}
void EncoderController::SetInputColorDepth(int index, VideoColorDepth_e value)
{
    Marked(index).SetInputColorDepth(value);
}
void EncoderController::SetInputColorimetery(int index, Colorimetry_e value)
{
    Marked(index).SetInputColorimetery(value);
}

void EncoderController::WriteInput(int index, const char* label, uint32_t value)
{
    Write(label, InstanceOf(index), TRM::NumberToText(value));
}

// The row shows the input's value even when it is 0, but the encoder then keeps the last format it
// was given. The result tells whether the encoder took the value and so needs a commit. The three
// relays that follow work the same way.
bool EncoderController::UpdateInputFormat(int index, uint32_t value)
{
    WriteInput(index, "videoencodeInputFormat", value);
    if (value == 0)
        return false;
    SetInputFormat(index, static_cast<DisplayType_e>(value));
    return true;
}

bool EncoderController::UpdateInputTimingStd(int index, uint32_t value)
{
    WriteInput(index, "videoencodeInputTimingStandard", value);
    if (value == 0)
        return false;
    SetInputTimingStd(index, static_cast<VideoTimingStandard_e>(value));
    return true;
}

bool EncoderController::UpdateInputChromaFormat(int index, uint32_t value)
{
    WriteInput(index, "videoencodeInputChromaFormat", value);
    if (value == 0)
        return false;
    SetInputChromaFormat(index, static_cast<VideoChromaFormat_e>(value));
    return true;
}

bool EncoderController::UpdateInputColorDepth(int index, uint32_t value)
{
    WriteInput(index, "videoencodeInputColorDepth", value);
    if (value == 0)
        return false;
    SetInputColorDepth(index, static_cast<VideoColorDepth_e>(value));
    return true;
}

// Unlike the other relays, this one writes nothing to the encoder's row.
bool EncoderController::UpdateInputColorimetry(int index, uint32_t value)
{
    if (value == 0)
        return false;
    SetInputColorimetery(index, static_cast<Colorimetry_e>(value));
    return true;
}

// Passes one input value to every encoder and answers true when all of them took it. With no
// encoders it is true as well, which does no harm because HandleTrmEvent then finds nothing
// marked.
bool EncoderController::UpdateEncoders(Relay relay, uint32_t value)
{
    bool all = true;
    // The call stands to the left of && so that it runs for each encoder even after one has
    // answered false; the other way round, the rest would miss the value.
    for (size_t i = 0; i < m_Encoders.size(); ++i)
        all = (this->*relay)(static_cast<int>(i), value) && all;
    return all;
}

bool EncoderController::UpdateEncodersInputFormat(uint32_t value)
{
    return UpdateEncoders(&EncoderController::UpdateInputFormat, value);
}
bool EncoderController::UpdateEncodersInputTimingStd(uint32_t value)
{
    return UpdateEncoders(&EncoderController::UpdateInputTimingStd, value);
}
bool EncoderController::UpdateEncodersInputChromaFormat(uint32_t value)
{
    return UpdateEncoders(&EncoderController::UpdateInputChromaFormat, value);
}
bool EncoderController::UpdateEncodersInputColorDepth(uint32_t value)
{
    return UpdateEncoders(&EncoderController::UpdateInputColorDepth, value);
}
bool EncoderController::UpdateEncodersInputColorimetry(uint32_t value)
{
    return UpdateEncoders(&EncoderController::UpdateInputColorimetry, value);
}

// Passes one changed setting of an encode row to its encoder. Nothing is committed here: the
// encoder is only marked, and the commit follows with the transaction's event, so several settings
// changed in one transaction can go out in one commit.
void EncoderController::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    // Done before any check, so an operation with a bad row or an unhandled label is marked as
    // executed too.
    op.MarkExecuted();
    const std::string& label = op.GetLabel();
    const TRM::COid& inst = op.GetInst();
    // Rows count from 1 and encoders from 0: row 2 is encoder 1.
    const int index = static_cast<int>(inst.GetDigitL(0)) - 1;
    // The cast turns the -1 of row 0 into a huge number, so this single test refuses rows below
    // and above the range.
    if (static_cast<size_t>(index) >= m_Encoders.size()) {
        m_Logger.error("inst index %d should be less than %lu", index, static_cast<unsigned long>(m_Encoders.size()));
        return;
    }
    m_Logger.debug("%s(%u) %s encoder index %d", "ExecuteOp", unsigned(__LINE__), label.c_str(), index);
    // For the manual format the operation brings only one half of the pair; the branches below
    // read the other half from the same row.
    const uint32_t value = op.GetValue().ToUInt32(0);
    if (label == "videoencodeState")
        SetState(index, static_cast<Enable_e>(value));
    else if (label == "videoencodeCodec")
        SetCodec(index, static_cast<VideoCodec_e>(value));
    else if (label == "videoencodeColorMode")
        SetColorMode(index, static_cast<VideoColorMode_e>(value));
    else if (label == "videoencodeChromaFormat")
        SetChromaFormat(index, static_cast<VideoChromaFormat_e>(value));
    else if (label == "videoencodeColorDepth")
        SetColorDepth(index, static_cast<VideoColorDepth_e>(value));
    else if (label == "videoencodeBitrateMode")
        SetBitrateMode(index, static_cast<VideoBitrateMode_e>(value));
    else if (label == "videoencodeTicoBpp")
        SetBitsPerPixel(index, static_cast<VideoBpp_e>(value));
    else if (label == "videoencodeFormatMode")
        SetFormatMode(index, static_cast<ModeAutoManual_e>(value));
    else if (label == "videoencodeManualResolution")
        SetManualFormat(index, IpmxCommon::GetTranslateVideoFormat(
                                   static_cast<VideoResolution_e>(value),
                                   static_cast<VideoFrameRate_e>(ReadVar("videoencodeManualFrameRate", inst))));
    else if (label == "videoencodeManualFrameRate")
        SetManualFormat(index, IpmxCommon::GetTranslateVideoFormat(
                                   static_cast<VideoResolution_e>(ReadVar("videoencodeManualResolution", inst)),
                                   static_cast<VideoFrameRate_e>(value)));
    else if (label == "videoencodeBitrate")
        SetBitrate(index, op.GetValue().ToInt32(0));
}

void EncoderController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                    const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    // Text that is no number becomes 0, which the relays do not pass on to the encoders.
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    bool taken = false;
    if (label == "inputselectionActiveVideoFormat")
        taken = UpdateEncodersInputFormat(value);
    else if (label == "inputselectionActiveVideoTimingStandard")
        taken = UpdateEncodersInputTimingStd(value);
    else if (label == "inputselectionActiveVideoChromaFormat")
        taken = UpdateEncodersInputChromaFormat(value);
    else if (label == "inputselectionActiveVideoColorDepth")
        taken = UpdateEncodersInputColorDepth(value);
    else if (label == "hdmiinputVideoColorimetry")
        taken = UpdateEncodersInputColorimetry(value);
    // The relays have only marked the encoders, so the commit is asked for here by handing on the
    // event that a committed transaction would bring. After a value of 0 nothing was set and no
    // commit is needed.
    if (taken)
        HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

void EncoderController::HandleTrmEvent(TrmEvent_e event)
{
    // Looks at the marks without clearing them; ApplyUpdates does that. A transaction that changed
    // no encoder setting ends here and leaves the status polling undisturbed.
    bool marked = false;
    for (size_t i = 0; i < m_Encoders.size(); ++i)
        marked = marked || m_EncoderChanged[i];
    if (!marked || m_UnitMode != UNIT_MODE_TRANSMITTER || event != TRM_EVENT_TXN_COMMITTED)
        return;
    // Drops the waiting status run, so that the next status is read after the commit; ApplyUpdates
    // arms the slot again.
    m_Events.Cancel({STATUS_SLOT});
    m_Events.Post(ZQ::CSchedule::Task(this, &EncoderController::ApplyUpdates), 0);
}

void EncoderController::ApplyUpdates()
{
    if (m_UnitMode != UNIT_MODE_TRANSMITTER) {
        m_Logger.debug("%s(%u) Unit mode(%u) is not match", "ApplyUpdates", unsigned(__LINE__),
                       unsigned(m_UnitMode));
        return;
    }
    for (size_t i = 0; i < m_Encoders.size(); ++i) {
        // Cleared first: a change arriving during the commit is committed
        // by the next run.
        if (!m_EncoderChanged[i].exchange(false))
            continue;
        m_Logger.debug("commit config of encoder %d", static_cast<int>(i));
        m_Encoders[i]->CommitConfig();
    }
    // Armed even if no encoder was marked. When two runs are queued, the first may take all the
    // marks, yet HandleTrmEvent has cancelled the status slot and polling would stop if this run
    // did not start it again.
    m_Events.Arm(STATUS_SLOT, ZQ::CSchedule::Task(this, &EncoderController::UpdateStatus), 0);
}

void EncoderController::UpdateStatus()
{
    for (size_t i = 0; i < m_Encoders.size(); ++i) {
        // Initialised afresh for each encoder, so a field that GetStatus leaves alone does not
        // show the previous encoder's value.
        VideoEncoder::Status_t status{};
        m_Encoders[i]->GetStatus(status);
        const TRM::COid& inst = InstanceOf(i);
        Write("videoencodeStatus", inst, TRM::NumberToText(status.status));
        Write("videoencodeInBitrateStatus", inst, TRM::NumberToText(status.inBitrate));
        Write("videoencodeOutBitrateStatus", inst, TRM::NumberToText(status.outBitrate));
        Write("videoencodeOutputFormat", inst, TRM::NumberToText(status.outputFormat));
        Write("videoencodeOutputTimingStandard", inst, TRM::NumberToText(status.outputTimingStandard));
        Write("videoencodeOutputChromaFormat", inst, TRM::NumberToText(status.outputChromaFormat));
        Write("videoencodeOutputColorDepth", inst, TRM::NumberToText(status.outputColorDepth));
        Write("videoencodeOutputProfile", inst, status.outputProfile);
        Write("videoencodeOutputLevel", inst, status.outputLevel);
        Write("videoencodeOutputSublevel", inst, status.outputSublevel);
        Write("videoencodeOutputMeasuredClock", inst, TRM::NumberToText(status.outputMeasuredClock));
        // Subscribers are told about the first encoder's bit rate only; the other rates are just
        // written to their rows.
        if (i == 0)
            ProcessVideoBitrate(status.outBitrate);
    }
    // Armed after the work is done, so the period runs from the end of one pass and a slow pass
    // does not overlap the next.
    m_Events.Arm(STATUS_SLOT, ZQ::CSchedule::Task(this, &EncoderController::UpdateStatus), STATUS_PERIOD_MS);
}

// Tells the subscribers of a new output bit rate once it has moved far enough, which spares them a
// call for each small change seen by the polling.
void EncoderController::ProcessVideoBitrate(unsigned bitrate)
{
    const uint32_t last = g_LastReportedBitrate;
    // The smaller value is taken from the larger since both are unsigned: from 1000 to 900 the
    // move is 100, where 900 - 1000 would wrap to a huge number.
    const uint32_t move = bitrate > last ? bitrate - last : last - bitrate;
    // The comparison is with the rate last reported, not last measured, so a slow drift adds up
    // until it reaches the step. Since the stored rate starts at 0, a first rate below the step is
    // not reported.
    if (move < BITRATE_REPORT_STEP)
        return;
    g_LastReportedBitrate = bitrate;
    m_Logger.debug("%s(%u) the output bitrate is %u -> %u", "ProcessVideoBitrate", unsigned(__LINE__), last, bitrate);
    m_UpdateVars("videoencodeOutBitrateStatus", m_FirstInst.OidStr(), TRM::NumberToText(bitrate));
}

long EncoderController::SubscribeUpdateVars(const UpdateVarsFunctor& functor)
{
    return m_UpdateVars.Subscribe(functor);
}

long EncoderController::UnsubscribeUpdateVars(const UpdateVarsFunctor& functor)
{
    return m_UpdateVars.Unsubscribe(functor);
}

void EncoderController::RestartVcuStreamGop()
{
    // The cast finds no AvcHevcEncoder when the factory supplied another kind, and the list is
    // empty outside transmitter mode. Both cases end in the warning and change nothing.
    std::shared_ptr<AvcHevcEncoder> encoder;
    if (m_Encoders.size() > 1)
        encoder = std::dynamic_pointer_cast<AvcHevcEncoder>(m_Encoders[1]);
    if (encoder)
        encoder->RestartGop();
    else
        m_Logger.warn("expect VcuEncoder");
}
