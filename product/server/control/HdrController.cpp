/*
 * Carries the PQ metadata of the selected source to the HDMI transmitter chip and, in transmitter
 * mode, into the FPGA. Control enters through HandleEvent or the periodic task and meets in
 * UpdateHdrConfig, which fetches, filters and compares the metadata and calls SetHdrOutput just
 * when something has to be sent. m_Current holds the last result, and m_Force overrules the
 * comparison. Follow-up work, be it a status run or a chip retry, goes through Post, so the
 * destructor can close that one door before it cancels what is queued.
 */
#include "control/HdrController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

const char* const FOLLOWED[][2] = {
    {"inputselectionPrimary", ".0"},
    {"hdmiinputConnectionStatus", ".1"},
    {"inputselectionIpGroup", ".0"},
};

const TRM::COid ZERO(0);
const TRM::COid ONE(1);

constexpr uint8_t INFOFRAME_TYPE = 0x87;
constexpr uint8_t INFOFRAME_VERSION = 1;
constexpr uint8_t INFOFRAME_LENGTH = 26;
constexpr uint8_t EOTF_PQ = 2;
// Bits 0-8 of the first packet word: the words that follow.
constexpr unsigned PACKET_COUNT_MASK = 0x1ff;
// The first byte carried whole in words 3 to 7 (four bytes a word).
constexpr unsigned FIRST_PLAIN_BYTE = 9;

// Failed transmitter commands in a row, for the whole process.
std::atomic<uint8_t> g_Failures{0};

} // namespace

HdrController::HdrController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, Lt8668sxControlHal& receiver,
                             Lt86121exControlHal& transmitter, IpmxFpgaHal& ipmx)
    : m_Logger(log4cpp::Category::getInstance("qrl.hdrController"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Receiver(receiver)
    , m_Transmitter(transmitter)
    , m_Ipmx(ipmx)
    , m_Oid(ZERO)
{
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    m_DataEngine.CreateGroup("Hdr", m_Oid, this, TRM::CParam(), TRM::CParam(), TRM::CParam());
    // Subscribing before UpdateVars reads the values keeps a change in between from being missed:
    // it is either read or notified.
    for (const auto& f : FOLLOWED)
        m_DataEngine.Subscribe(f[0], this, f[1]);
    UpdateVars();
    m_UpdateEvent =
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &HdrController::UpdateHdrConfig), UPDATE_PERIOD_MS, true);
}

HdrController::~HdrController()
{
    // No notification after this, then no task.
    for (const auto& f : FOLLOWED)
        m_DataEngine.Unsubscribe(f[0], this, f[1]);
    m_DataEngine.UnregHandler(this);
    {
        // Once the flag is set under this lock, nothing more can enter m_Posts, so CancelAll meets
        // the final set. The lock is released before the cancels because a running task may need
        // it in Post.
        std::lock_guard<std::mutex> g(m_PostLock);
        m_Stopping = true;
    }
    m_UpdateEvent.Cancel();
    m_Posts.CancelAll();
}

uint32_t HdrController::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

void HdrController::Post(void (HdrController::*task)(), uint32_t delayMs)
{
    // Held across the test and the add, so shutdown cannot fall between them. A request after
    // shutdown is dropped, which also ends a chain of chip retries.
    std::lock_guard<std::mutex> g(m_PostLock);
    if (!m_Stopping)
        m_Posts.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, task), delayMs, false));
}

void HdrController::UpdateVars()
{
    m_InputKind = CommonInterface::GetActiveInputType(m_DataEngine);
    m_IpGroup = ReadVar("inputselectionIpGroup", ZERO);
    // Without the force, a source with no HDR would compare equal to the zeroed m_Current and the
    // outputs would never get a first command.
    m_Force = true;
    m_Current = LtCommon::HdrMetaData_t{};
}

void HdrController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    if (label == "inputselectionPrimary" || label == "inputselectionIpGroup") {
        std::atomic<uint32_t>& field = label == "inputselectionPrimary" ? m_InputKind : m_IpGroup;
        if (field.exchange(value) != value)
            m_Force = true;
    } else if (label == "hdmiinputConnectionStatus") {
        // Only a source that has just connected is read again.
        if (TRM::TextToNumber<uint32_t>(oldVal, 0) != 2 || value != 1)
            return;
        // Makes GetHdrMetaData read the receiver even if the chip reports no change, and resends
        // the result even if it equals m_Current.
        m_Force = true;
    } else {
        return;
    }
    Post(&HdrController::UpdateHdrConfig, 0);
}

bool HdrController::IsHdrInputSource(const LtCommon::HdrMetaData_t& data)
{
    // The checksum in byte 3 is not tested. Zeroed metadata fails at the first byte, so it can
    // stand for no HDR.
    return data.m_Bytes[0] == INFOFRAME_TYPE && data.m_Bytes[1] == INFOFRAME_VERSION &&
           data.m_Bytes[2] == INFOFRAME_LENGTH && data.m_Bytes[4] == EOTF_PQ;
}

ZQ::CSlice<unsigned int> HdrController::BuildPacket(const LtCommon::HdrMetaData_t& data)
{
    const unsigned char* b = data.m_Bytes;
    ZQ::CSlice<unsigned int> packet(PACKET_WORDS);
    packet[0] = PACKET_WORDS - 1;
    // Byte 4, cut to three bits, takes the place of the checksum in byte 3. PQ metadata gives
    // 0x87, 0x01, 0x1a and 2, so the word is 0x87011a02.
    packet[1] = unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | (b[4] & 7u);
    packet[2] = (b[5] & 7u) << 24 | unsigned(b[6]) << 16 | unsigned(b[7]) << 8 | b[8];
    for (unsigned word = 3; word < PACKET_WORDS - 1; ++word) {
        // Word 3 starts at byte 9 and word 7 at byte 25, so the loop carries bytes 9 to 28.
        const unsigned char* four = b + FIRST_PLAIN_BYTE + (word - 3) * 4;
        packet[word] = unsigned(four[0]) << 24 | unsigned(four[1]) << 16 | unsigned(four[2]) << 8 | four[3];
    }
    packet[PACKET_WORDS - 1] = unsigned(b[LtCommon::HDR_METADATA_LENGTH - 1]) << 24;
    return packet;
}

void HdrController::ParsePacket(const ZQ::CSlice<unsigned int>& packet, LtCommon::HdrMetaData_t& data)
{
    // Cleared first, so a rejected packet, including the empty one ReadPacket returns after a
    // failed read, comes out as no HDR.
    data = LtCommon::HdrMetaData_t{};
    if (packet.Length() < PACKET_WORDS || (packet[0] & PACKET_COUNT_MASK) != PACKET_WORDS - 1)
        return;
    unsigned char* b = data.m_Bytes;
    b[0] = static_cast<unsigned char>(packet[1] >> 24);
    b[1] = static_cast<unsigned char>(packet[1] >> 16);
    b[2] = static_cast<unsigned char>(packet[1] >> 8);
    b[4] = static_cast<unsigned char>(packet[1] & 7u);
    b[5] = static_cast<unsigned char>((packet[2] >> 24) & 7u);
    b[6] = static_cast<unsigned char>(packet[2] >> 16);
    b[7] = static_cast<unsigned char>(packet[2] >> 8);
    b[8] = static_cast<unsigned char>(packet[2]);
    for (unsigned word = 3; word < PACKET_WORDS - 1; ++word) {
        unsigned char* four = b + FIRST_PLAIN_BYTE + (word - 3) * 4;
        for (unsigned i = 0; i < 4; ++i)
            four[i] = static_cast<unsigned char>(packet[word] >> (24 - 8 * i));
    }
    b[LtCommon::HDR_METADATA_LENGTH - 1] = static_cast<unsigned char>(packet[PACKET_WORDS - 1] >> 24);
    // Comes last because the sum is taken over the bytes filled in above.
    b[3] = LtCommon::CalculateHdrDataCheckSum(data);
}

ZQ::CSlice<unsigned int> HdrController::ReadPacket()
{
    ZQ::CSlice<unsigned int> packet(PACKET_WORDS);
    if (m_Ipmx.ReadHdrCpuData(packet) != 0)
        return ZQ::CSlice<unsigned int>();
    return packet;
}

void HdrController::WritePacket(const ZQ::CSlice<unsigned int>& packet)
{
    m_Ipmx.WriteHdrCpuData(packet);
}

LtCommon::HdrMetaData_t HdrController::GetHdrMetaData()
{
    switch (m_InputKind.load()) {
    case INPUT_TYPE_HDMI: {
        // Reading the chip takes about 100 ms: only after it reported a change.
        const bool changed = m_Receiver.GetHdrChangedStatus();
        if (changed || m_Force)
            return m_Receiver.GetHdrMetaData();
        return m_Current;
    }
    case INPUT_TYPE_USBC:
        return LtCommon::HdrMetaData_t{};
    default: {
        LtCommon::HdrMetaData_t data{};
        if (m_IpGroup == 1)
            ParsePacket(ReadPacket(), data);
        return data;
    }
    }
}

void HdrController::UpdateHdrConfig()
{
    LtCommon::HdrMetaData_t metadata = GetHdrMetaData();
    // Zeroing whatever is not PQ makes all such sources compare equal, so a move from EOTF 0 to
    // EOTF 3 sends nothing.
    if (!IsHdrInputSource(metadata))
        metadata = LtCommon::HdrMetaData_t{};
    // The exchange stands on the left so that the mark is cleared even when the metadata has
    // changed as well.
    if (m_Force.exchange(false) || metadata != m_Current) {
        m_Current = metadata;
        m_Logger.info("HDR metadata of the source: %s",
                      LtCommon::FormatArrayToString(m_Current.m_Bytes, LtCommon::HDR_METADATA_LENGTH).c_str());
        SetHdrOutput();
    }
    // Posted on each run, changed or not, because the source can appear or vanish while its
    // metadata stays the same.
    Post(&HdrController::UpdateHdrStatus, 0);
}

void HdrController::SetHdrOutput()
{
    // Without HDR the packet still goes out, as 8 followed by eight zero words; ParsePacket turns
    // that into data that fails the PQ test.
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
        WritePacket(BuildPacket(m_Current));
    ConfigLt86121();
}

void HdrController::ConfigLt86121()
{
    // Worked out anew on each attempt, so a retry sends the metadata in force by then and not that
    // of the failed attempt.
    const bool on = IsHdrInputSource(m_Current);
    const auto command =
        on ? Lt86121exControlHal::LT86121EX_CMD_HDR_ON : Lt86121exControlHal::LT86121EX_CMD_HDR_OFF;
    if (m_Transmitter.Config(command, &m_Current)) {
        g_Failures = 0;
        return;
    }
    // Failures 1 to 4 each post a retry. The fifth resets the count and posts none, so the next
    // command waits for changed metadata or a forced update.
    if (++g_Failures >= FAILURE_LIMIT) {
        g_Failures = 0;
        m_Logger.error("%s: Failed to configure HDR ON/OFF.", "ConfigLt86121");
        return;
    }
    Post(&HdrController::ConfigLt86121, RETRY_DELAY_MS);
}

void HdrController::UpdateHdrStatus()
{
    bool present = false;
    switch (m_InputKind.load()) {
    case INPUT_TYPE_HDMI:
        present = ReadVar("hdmiinputConnectionStatus", ONE) == 1;
        break;
    case INPUT_TYPE_USBC:
        break;
    default:
        present = ReadVar("videodecodeStatus", ONE) == 1;
        break;
    }
    const bool hdr = present && IsHdrInputSource(m_Current);
    m_DataEngine.UpdateVar("hdrStatus", m_Oid, hdr ? "1" : "2");
}
