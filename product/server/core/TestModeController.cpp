/*
 * Runs the test mode of a transmitter or receiver unit. An enable write is recorded by ExecuteOp
 * and applied by CommitConfig on the shared schedule after the transaction commits. CommitConfig
 * switches the transmitter's video input and, while test mode is on, starts UpdateStatus, which
 * publishes the format in use and re-arms itself. The event handles are shared between threads and
 * guarded by m_EventLock; enable value and change flag are exchanged atomically.
 */
#include "core/TestModeController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "hal/IpmxFpgaHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

// The variable names of one unit mode's group, so the rest of the code can work on either mode
// through one pointer.
struct Labels {
    const char* group;
    const char* enable;
    const char* format;
    const char* chroma;
    const char* depth;
};

const Labels ENCODE_LABELS = {"TestModeEncode", "testmodeencodeEnable", "testmodeencodeVideoFormat",
                              "testmodeencodeVideoChromaFormat", "testmodeencodeVideoColorDepth"};
const Labels DECODE_LABELS = {"TestModeDecode", "testmodedecodeEnable", "testmodedecodeVideoFormat",
                              "testmodedecodeVideoChromaFormat", "testmodedecodeVideoColorDepth"};

// The labels of a unit mode; nullptr for a mode without a group.
const Labels* LabelsOf(UnitMode_e mode)
{
    switch (mode) {
    case UNIT_MODE_TRANSMITTER: return &ENCODE_LABELS;
    case UNIT_MODE_RECEIVER: return &DECODE_LABELS;
    default: return nullptr;
    }
}

} // namespace

TestModeController::TestModeController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule,
                                       IpmxFpgaHal& ipmx)
    : m_Logger(log4cpp::Category::getInstance("qrl.testmodeController"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Ipmx(ipmx)
    , m_Oid(oid)
{
    server.RegTrmEventHandler(this);
    // The mode must be known before the next two calls, since it selects the group to create and
    // the enable variable to read.
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    BuildDataGroup();
    UpdateVars();
    ScheduleCommit();
}

TestModeController::~TestModeController()
{
    // No operation or event may reach the object once it is gone, and no
    // task of it may run afterwards.
    m_DataEngine.UnregHandler(this);
    ZQ::CSchedule::CEvent commit;
    {
        std::lock_guard<std::mutex> g(m_EventLock);
        // Only the handle is copied under the lock. Cancel runs without it, because a running task
        // may itself need m_EventLock to store its next event.
        commit = m_CommitEvent;
    }
    // The commit is cancelled before the status event because CommitConfig can arm a new status
    // pass.
    commit.Cancel();
    CancelStatusEvent();
}

void TestModeController::BuildDataGroup()
{
    if (const Labels* labels = LabelsOf(m_UnitMode))
        m_DataEngine.CreateGroup(labels->group, m_Oid, this);
}

uint32_t TestModeController::ReadVar(const char* label) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, m_Oid).GetValue().ToUInt32(0);
}

void TestModeController::UpdateVars()
{
    if (const Labels* labels = LabelsOf(m_UnitMode))
        m_Enable = ReadVar(labels->enable);
    // Set even if nothing differs, so the first commit applies the stored enable value to the
    // hardware.
    m_Changed = true;
}

void TestModeController::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    m_Logger.debug("%s(%u) %s", "ExecuteOp", unsigned(__LINE__), op.GetLabel().c_str());
    const std::string& label = op.GetLabel();
    // Both enable labels are accepted whatever the unit mode; an operation on any other label is
    // left unmarked.
    if (label != ENCODE_LABELS.enable && label != DECODE_LABELS.enable)
        return;
    const uint32_t value = op.GetValue().ToUInt32(0);
    if (m_Enable.exchange(value) != value)
        m_Changed = true;
    op.MarkExecuted();
}

void TestModeController::HandleTrmEvent(TrmEvent_e event)
{
    // The flag stays up until CommitConfig takes it, so a surplus task finds it down and does
    // nothing.
    if (event == TRM_EVENT_TXN_COMMITTED && m_Changed)
        ScheduleCommit();
}

void TestModeController::HandleEvent(const std::string&, const TRM::COid&, const std::string&, const std::string&,
                                     const TRM::CParam&)
{
}

void TestModeController::ScheduleCommit()
{
    ZQ::CSchedule::CEvent event =
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &TestModeController::CommitConfig), 0, false);
    std::lock_guard<std::mutex> g(m_EventLock);
    m_CommitEvent = event;
}

void TestModeController::KeepStatusEvent(const ZQ::CSchedule::CEvent& event)
{
    std::lock_guard<std::mutex> g(m_EventLock);
    m_StatusEvent = event;
}

void TestModeController::CancelStatusEvent()
{
    ZQ::CSchedule::CEvent status;
    {
        std::lock_guard<std::mutex> g(m_EventLock);
        status = m_StatusEvent;
        // The stored handle is emptied in the same locked step, so a cancelled event is not kept.
        m_StatusEvent = ZQ::CSchedule::CEvent();
    }
    status.Cancel();
}

void TestModeController::CommitConfig()
{
    // A change that arrives while the commit runs waits for the next one.
    if (!m_Changed.exchange(false))
        return;
    // The pending status pass goes first: it runs on this schedule, so it is
    // not running now and cannot re-arm itself afterwards.
    CancelStatusEvent();
    const uint32_t enable = m_Enable;
    switch (m_UnitMode) {
    case UNIT_MODE_TRANSMITTER:
        // Any value other than ENABLE_ON selects 0, which also undoes an earlier selection when
        // test mode is switched off.
        m_Ipmx.SetVideoInputSelection(0, enable == ENABLE_ON ? 1 : 0);
        break;
    case UNIT_MODE_RECEIVER:
        // A receiver gets no hardware write here; enabling affects just the published status.
        break;
    default:
        m_Logger.error("%s(%u) Unit mode(%u) is not invalid", "CommitConfig", unsigned(__LINE__),
                       unsigned(m_UnitMode));
        break;
    }
    // Switching off simply arms no further pass, so the last published format, chroma and depth
    // stay in place.
    if (enable == ENABLE_ON)
        KeepStatusEvent(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &TestModeController::UpdateStatus), 0, false));
}

void TestModeController::UpdateStatus()
{
    const Labels* labels = LabelsOf(m_UnitMode);
    // A mode without labels ends here without re-arming. Past this point the mode is receiver or
    // transmitter, which is why a plain else suffices below.
    if (!labels)
        return;
    uint32_t format = 0;
    uint32_t chroma = 0;
    uint32_t depth = 0;
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        // The format the decoder output would have.
        const uint32_t wallFormat = ReadVar("videowallVideoOutputFormat");
        const auto resolution = static_cast<VideoResolution_e>(ReadVar("videodecodeManualResolution"));
        const auto rate = static_cast<VideoFrameRate_e>(ReadVar("videodecodeManualFrameRate"));
        // A nonzero video wall format wins; only 0 falls back to the manual resolution and frame
        // rate.
        format = wallFormat != 0 ? wallFormat : IpmxCommon::GetTranslateVideoFormat(resolution, rate);
        chroma = ReadVar("videodecodeOutputChromaFormat");
        // For the receiver 0 counts as "not set": chroma 0 is published as YCbCr 4:2:2 and depth 0
        // as 10 bit. The transmitter branch publishes both values as read.
        if (chroma == 0)
            chroma = VIDEO_CHROMA_FORMAT_YCBCR422;
        depth = ReadVar("videodecodeOutputColorDepth");
        if (depth == 0)
            depth = VIDEO_COLOR_DEPTH_10BIT;
    } else {
        // The format the encoder would send.
        const auto mode = static_cast<ModeAutoManual_e>(ReadVar("videoencodeFormatMode"));
        const auto input = static_cast<DisplayType_e>(ReadVar("hdmiinputVideoFormat"));
        const auto resolution = static_cast<VideoResolution_e>(ReadVar("videoencodeManualResolution"));
        const auto rate = static_cast<VideoFrameRate_e>(ReadVar("videoencodeManualFrameRate"));
        const DisplayType_e manual = IpmxCommon::GetTranslateVideoFormat(resolution, rate);
        const DisplayType_e chosen = CommonInterface::GetOutputFormat(input, mode, manual);
        // When no output format results from input and mode, the manual one is published instead
        // of DISPLAY_TYPE_NONE.
        format = chosen != DISPLAY_TYPE_NONE ? chosen : manual;
        chroma = ReadVar("videoencodeChromaFormat");
        depth = ReadVar("videoencodeColorDepth");
    }
    const TRM::CParam text(TRM::CParam::TYPE_STRING);
    m_DataEngine.UpdateVar(labels->format, m_Oid, TRM::NumberToText(format), false, text, true);
    m_DataEngine.UpdateVar(labels->chroma, m_Oid, TRM::NumberToText(chroma), false, text, true);
    m_DataEngine.UpdateVar(labels->depth, m_Oid, TRM::NumberToText(depth), false, text, true);
    // A single event armed at the end of the pass, not a repeating one, so the period counts from
    // here and passes cannot pile up. The handle is kept so that a later commit or the destructor
    // can cancel it.
    KeepStatusEvent(
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &TestModeController::UpdateStatus), STATUS_PERIOD_MS, false));
}
