/*
 * Watches the media path and logs what changed between two looks. A write to the state variable is
 * noted in ExecuteOp, the committed transaction queues CommitConfig on the private schedule, and
 * CommitConfig arms or cancels the repeating UpdateStatus. A look compares the active input and
 * the FPGA registers of the unit mode with the values kept from the previous look. Those kept
 * values are touched on the schedule alone and need no lock, while m_State and m_Changed cross
 * threads and are atomic.
 */
#include "core/StatusMonitor.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "hal/FpgaMemAdapter.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

// One watched register field. Its index in FIELDS is also its index in m_LastRegisters, so the
// table and FIELD_COUNT must change together.
struct Field {
    bool transmit; // watched in unit mode 2, else in every other mode
    unsigned offset;
    // Applied without a shift, so values are compared and logged in place: 0x302 under 0xf00 gives
    // 0x300, not 0x3.
    uint32_t mask;
    // A printf format that takes the old value first, then the new one.
    const char* line;
};

// The two fields of 0x91eb4 come from one read.
const Field FIELDS[StatusMonitor::FIELD_COUNT] = {
    {true, 0x91014, 0xffffffff, "JPEG XS rtp mux error from 0x%x to 0x%x"},
    {true, 0x91020, 0xffffffff, "VCU rtp mux error from 0x%x to 0x%x"},
    {true, 0x9021c, 0xff, "RTP output copy overflow error from 0x%x to 0x%x"},
    {false, 0x91a20, 0xffffffff, "JPEG XS rtp input have sequence error from 0x%x to 0x%x"},
    {false, 0x91a28, 0xff00, "JPEG XS rtp input buffer have overflow error from 0x%x to 0x%x"},
    {false, 0x91a18, 0xffffffff, "JPEG XS codestream have error from 0x%x to 0x%x"},
    {false, 0x91894, 0xffffffff, "JPEG XS decoder output have error from 0x%x to 0x%x"},
    {false, 0x91eb4, 0xf00, "VCU rtp input have sequence error from 0x%x to 0x%x"},
    {false, 0x91eb4, 0xf, "VCU rtp input have RTP overflow error from 0x%x to 0x%x"},
    {false, 0x99224, 0xffffffff, "VCU rtp input have Ring buffer overflow error from 0x%x to 0x%x"},
    {false, 0x99228, 0xffffffff, "VCU rtp input have Ring buffer underflow error from 0x%x to 0x%x"},
    {false, 0x9915c, 0xf00, "VCU rtp input have Ring buffer sequence error from 0x%x to 0x%x"},
};

const char* LockText(uint32_t lock)
{
    return lock == 1 ? "Lock" : "Unlock";
}

} // namespace

StatusMonitor::StatusMonitor(TRM::CTrmServer& server, ZQ::CSchedule& schedule)
    : StatusMonitor(server, schedule, FpgaMemAdapter::Instance(), nullptr)
{
}

// The private schedule must exist before the thread that is built on it, which the member order in
// the class guarantees.
StatusMonitor::StatusMonitor(TRM::CTrmServer& server, ZQ::CSchedule&, IMemAdapter& window, ZQ::IClock* clock)
    : m_DataEngine(server.GetDataEngine())
    , m_Schedule(clock)
    , m_Thread(m_DataEngine, "QRL-StatusMon", m_Schedule,
               ZQ::CThread::GetPriority())
    , m_Window(window)
    , m_Oid(0)
    , m_Logger(log4cpp::Category::getInstance("statusMonitor"))
{
    server.RegTrmEventHandler(this);
    m_DataEngine.CreateGroup("StatusMonitor", m_Oid, this);
    m_Logger.setAdditivity(false);
    m_Thread.Run();
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    // Raises m_Changed as well, so the commit queued next acts on the stored state even though no
    // operation has arrived.
    UpdateVars();
    m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &StatusMonitor::CommitConfig), 0, false);
}

StatusMonitor::~StatusMonitor()
{
    // No operation or event reaches the monitor once it is gone.
    m_DataEngine.UnregHandler(this);
    // CommitConfig assigns m_StatusEvent on this thread, so the thread is cancelled before the
    // event.
    m_Thread.Cancel();
    m_StatusEvent.Cancel();
}

uint32_t StatusMonitor::ReadVar(const char* label)
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, m_Oid).GetValue().ToUInt32(0);
}

void StatusMonitor::UpdateVars()
{
    m_State = ReadVar("statusmonitorState");
    m_Changed = true;
}

void StatusMonitor::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    if (op.GetLabel() != "statusmonitorState")
        return;
    const uint32_t value = op.GetValue().ToUInt32(0);
    // Writing the value already held leaves m_Changed alone, so a second 1 does not restart the
    // 3000 ms period.
    if (m_State.exchange(value) != value)
        m_Changed = true;
    op.MarkExecuted();
}

void StatusMonitor::HandleTrmEvent(TrmEvent_e event)
{
    // The flag is tested here but cleared in CommitConfig. Two commits in quick succession may
    // queue two tasks; the second finds the flag down and returns.
    if (event == TRM_EVENT_TXN_COMMITTED && m_Changed)
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &StatusMonitor::CommitConfig), 0, false);
}

void StatusMonitor::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
}

void StatusMonitor::CommitConfig()
{
    // Cleared before m_State is read, so a change arriving during the commit raises the flag again
    // for a later one.
    if (!m_Changed.exchange(false))
        return;
    // Cancelled whatever the new state is, so two repeating looks never run side by side. Any
    // state but 1 leaves the monitor off.
    m_StatusEvent.Cancel();
    if (m_State == 1)
        m_StatusEvent =
            m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &StatusMonitor::UpdateStatus), STATUS_PERIOD_MS, true);
}

void StatusMonitor::UpdateStatus()
{
    InputStatusMonitor();
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
        EncoderStatusMonitor();
    else
        DecoderStatusMonitor();
}

std::string StatusMonitor::GetInputSourceString()
{
    switch (ReadVar("inputselectionActiveSrc")) {
    case 0:
    case 4:
    case 255:
    case 256:
        return "UNKNOWN";
    case 1:
        return "HDMI";
    case 2:
        return "USB-C";
    case 3:
        // Group 1 means JPEG-XS; any other value, 0 included, is reported as VCU.
        return ReadVar("inputselectionIpGroup") == 1 ? "JPEG-XS" : "VCU";
    default:
        return "";
    }
}

void StatusMonitor::InputStatusMonitor()
{
    const uint32_t lock = ReadVar("inputselectionActiveInputStatus");
    const uint32_t format = ReadVar("inputselectionActiveVideoFormat");
    // The raw numbers are compared but only 1 prints as "Lock", so a step from 0 to 2 logs "from
    // Unlock to Unlock". The first look compares with 0.
    if (lock != m_LastInputLock) {
        m_Logger.debug("%s input lock status is from %s to %s", GetInputSourceString().c_str(),
                       LockText(m_LastInputLock), LockText(lock));
        m_LastInputLock = lock;
    }
    if (format != m_LastInputFormat) {
        m_Logger.debug("%s input video format is from %s to %s", GetInputSourceString().c_str(),
                       CommonInterface::GetDisplayTypeString(static_cast<DisplayType_e>(m_LastInputFormat)).c_str(),
                       CommonInterface::GetDisplayTypeString(static_cast<DisplayType_e>(format)).c_str());
        m_LastInputFormat = format;
    }
}

void StatusMonitor::EncoderStatusMonitor()
{
    for (size_t i = 0; i < FIELD_COUNT; ++i) {
        const Field& field = FIELDS[i];
        if (!field.transmit)
            continue;
        const uint32_t value = m_Window.Read(field.offset) & field.mask;
        // A field falling back to 0 is a change too and is logged at the same error level.
        if (value != m_LastRegisters[i])
            m_Logger.error(field.line, m_LastRegisters[i], value);
        m_LastRegisters[i] = value;
    }
}

void StatusMonitor::DecoderStatusMonitor()
{
    uint32_t previousOffset = 0;
    uint32_t word = 0;
    for (size_t i = 0; i < FIELD_COUNT; ++i) {
        const Field& field = FIELDS[i];
        if (field.transmit)
            continue;
        // A register is read again only when the offset changes, so fields sharing one must stay
        // adjacent in FIELDS. With 0x91eb4 reading 0x302, the sequence field gets 0x300 and the
        // overflow field 0x2 from the same moment. The start value 0 matches no table offset,
        // which forces the first read.
        if (field.offset != previousOffset)
            word = m_Window.Read(field.offset);
        previousOffset = field.offset;
        const uint32_t value = word & field.mask;
        if (value != m_LastRegisters[i])
            m_Logger.error(field.line, m_LastRegisters[i], value);
        m_LastRegisters[i] = value;
    }
}
