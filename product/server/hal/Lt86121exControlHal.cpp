/*
 * Controls an LT86121EX chip over I2C, mostly through a register mailbox. A command goes through
 * Config, which checks the payload, raises a begin flag and waits for the chip to echo it, clears
 * and fills the frame, then raises an end flag and waits again before it reads the response.
 * Hot-plug state, chip identity and the audio infoframe bypass the mailbox and use their own
 * registers. These paths select register pages, so they share one mutex, and the private mailbox
 * helpers rely on Config already holding it.
 */
#include "hal/Lt86121exControlHal.h"

#include "lontium/LontiumFirmware.h"
#include "lontium/lt86121ex_flash.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

namespace {

constexpr unsigned char PAGE_MAILBOX = 0xE0;
constexpr unsigned char PAGE_IDENTITY = 0xE1;
constexpr unsigned char PAGE_AUDIO_INFOFRAME = 0xEB;

// The host writes its flag to 0xDE and the chip answers in 0xAE.
constexpr unsigned char HOST_FLAG = 0xDE;
constexpr unsigned char CHIP_FLAG = 0xAE;
// The frame spans 0xB0 to 0xD1, 34 registers: four for the command header and 30 from 0xB4 on for
// the payload.
constexpr unsigned char FRAME_FIRST = 0xB0;
constexpr unsigned char FRAME_LAST = 0xD1;
constexpr unsigned char PAYLOAD_FIRST = 0xB4;
constexpr unsigned char RESPONSE_FIRST = 0x85;
constexpr unsigned char HOT_PLUG = 0xA7;
constexpr unsigned char AUDIO_INFOFRAME_FIRST = 0xB1;

constexpr unsigned HANDSHAKE_WAIT_MS = 10;

} // namespace

Lt86121exControlHal::Lt86121exControlHal(I2cCommunicator& i2c, GpioController& gpio)
    : m_Chip(i2c, gpio, LT86121EX_I2C_ADDR, PAGE_MAILBOX, LT86121EX_RESET_MIO)
    , m_Mutex("Lt86121exControlHal")
    , m_Logger(log4cpp::Category::getInstance("qrl.lt86121excontrolhal"))
{
    // The reset comes first so that the identity is read from a freshly reset chip. A wrong
    // identity is logged but does not stop construction, and the firmware step still runs.
    Reset();
    VerifyChipId();
    UpdateFirmware();
}

Lt86121exControlHal::~Lt86121exControlHal() = default;

// Takes no lock and selects no page, so the value goes to whichever page was selected last.
int Lt86121exControlHal::WriteRegister(unsigned char reg, unsigned char value)
{
    return m_Chip.WriteRegister(reg, value);
}

int Lt86121exControlHal::ReadRegister(unsigned char reg, unsigned char* out)
{
    return m_Chip.ReadRegister(reg, out);
}

bool Lt86121exControlHal::Config(Lt86121exCommand_e command, const void* data)
{
    // Held from the payload check to the response, because a page change or second command from
    // another thread would break the exchange.
    ZQ::CAutoLock lock(m_Mutex);
    // Checked before the handshake, so a refused command never opens an exchange with the chip.
    if (!PayloadFits(command, data))
        return false;
    if (!SetI2cCommunication(LT86121EX_FLAG_BEGIN))
        return false;
    // Clearing first keeps a short payload from being followed by bytes of a longer earlier one.
    WipeData();
    WriteCommand(command);
    switch (command) {
    case LT86121EX_CMD_AUDIO_SAMPLE_RATE:
        // The payload arrives as an untyped pointer, so the caller must pass exactly the type that
        // belongs to the command; nothing here can detect a mismatch.
        ConfigAudioSampleRate(static_cast<const Lt86121exAudioSampleRate_e*>(data));
        break;
    case LT86121EX_CMD_AVI_INFOFRAME:
        WriteAviInfoFrame(static_cast<const std::vector<unsigned char>*>(data));
        break;
    case LT86121EX_CMD_HDR_ON:
        WriteHdrData(static_cast<const LtCommon::HdrMetaData_t*>(data));
        break;
    case LT86121EX_CMD_AUDIO_MODE:
        SwitchAudioMode(static_cast<const Lt86121exAudioMode_e*>(data));
        break;
    case LT86121EX_CMD_COLOR_FORMAT_CONVERT:
        ColorFormatConvert(static_cast<const ColorFormatConvert_e*>(data));
        break;
    default:
        break;
    }
    // If the chip does not acknowledge the end flag the result is false, although the frame has
    // already been written.
    if (!SetI2cCommunication(LT86121EX_FLAG_END))
        return false;
    ReadResponseData();
    return true;
}

bool Lt86121exControlHal::PayloadFits(Lt86121exCommand_e command, const void* data)
{
    switch (command) {
    case LT86121EX_CMD_AUDIO_SAMPLE_RATE:
    case LT86121EX_CMD_AVI_INFOFRAME:
    case LT86121EX_CMD_HDR_ON:
    case LT86121EX_CMD_AUDIO_MODE:
    case LT86121EX_CMD_COLOR_FORMAT_CONVERT:
        break;
    // Commands outside the list carry no payload, so whatever pointer comes with them is ignored.
    default:
        return true;
    }
    if (!data) {
        m_Logger.error("Config LT86121EX command '%c' refused: no payload", command);
        return false;
    }
    // Only this payload has a variable length and needs a size check. An empty vector passes and
    // leaves the payload area zeroed.
    if (command == LT86121EX_CMD_AVI_INFOFRAME) {
        const size_t size = static_cast<const std::vector<unsigned char>*>(data)->size();
        if (size > MAILBOX_PAYLOAD_MAX) {
            m_Logger.error("Config LT86121EX command '%c' refused: payload of %zu bytes, the mailbox takes %u",
                           command, size, MAILBOX_PAYLOAD_MAX);
            return false;
        }
    }
    return true;
}

bool Lt86121exControlHal::SetI2cCommunication(Lt86121exWriteFlag_e flag)
{
    m_Chip.SelectControlPage();
    WriteRegister(HOST_FLAG, flag);
    unsigned char value = 0;
    // Polls until the chip echoes the flag or HANDSHAKE_READS reads are used up. The limit is
    // tested before the sleep, so a failed handshake sleeps one time fewer than it reads.
    for (unsigned read = 1;; ++read) {
        value = m_Chip.Read(CHIP_FLAG);
        if (value == flag)
            return true;
        if (read == HANDSHAKE_READS)
            break;
        ZQ::CThread::Sleep(HANDSHAKE_WAIT_MS);
    }
    m_Logger.error("%s: Lt86121ex i2c not ready[value=%u], return.", "SetI2cCommunication", value);
    return false;
}

void Lt86121exControlHal::WipeData()
{
    m_Chip.SelectControlPage();
    for (unsigned reg = FRAME_FIRST; reg <= FRAME_LAST; ++reg)
        WriteRegister(static_cast<unsigned char>(reg), 0);
}

void Lt86121exControlHal::WriteCommand(Lt86121exCommand_e command)
{
    m_Chip.SelectControlPage();
    // The header is 'W', 'F', the command character and ':', filling 0xB0 to 0xB3 directly below
    // the payload.
    WriteRegister(FRAME_FIRST, 'W');
    WriteRegister(FRAME_FIRST + 1, 'F');
    WriteRegister(FRAME_FIRST + 2, command);
    WriteRegister(FRAME_FIRST + 3, ':');
}

void Lt86121exControlHal::WritePayload(const unsigned char* bytes, size_t count)
{
    m_Chip.SelectControlPage();
    // The second bound cuts off bytes past the mailbox limit without an error, so callers that
    // must not lose data have to check the size first.
    for (size_t i = 0; i < count && i < MAILBOX_PAYLOAD_MAX; ++i)
        WriteRegister(static_cast<unsigned char>(PAYLOAD_FIRST + i), bytes[i]);
}

bool Lt86121exControlHal::WriteAviInfoFrame(const std::vector<unsigned char>* frame)
{
    // Config does not look at this result, since PayloadFits has already refused the same two
    // cases.
    if (!frame || frame->size() > MAILBOX_PAYLOAD_MAX)
        return false;
    WritePayload(frame->data(), frame->size());
    return true;
}

void Lt86121exControlHal::WriteHdrData(const LtCommon::HdrMetaData_t* data)
{
    if (data)
        WritePayload(data->m_Bytes, LtCommon::HDR_METADATA_LENGTH);
}

void Lt86121exControlHal::SwitchAudioMode(const Lt86121exAudioMode_e* mode)
{
    // Sends just the first byte of the enum as it lies in memory, which is its value if the enum
    // is one byte wide or the machine is little-endian and the value is below 256.
    if (mode)
        WritePayload(reinterpret_cast<const unsigned char*>(mode), 1);
}

void Lt86121exControlHal::ConfigAudioSampleRate(const Lt86121exAudioSampleRate_e* rate)
{
    if (rate)
        WritePayload(reinterpret_cast<const unsigned char*>(rate), 1);
}

void Lt86121exControlHal::ColorFormatConvert(const ColorFormatConvert_e* convert)
{
    if (convert)
        WritePayload(reinterpret_cast<const unsigned char*>(convert), 1);
}

void Lt86121exControlHal::ReadResponseData()
{
    // The response is only logged, not interpreted, so a true result from Config means that both
    // handshakes succeeded, not that the chip reported success.
    unsigned char response[MAILBOX_RESPONSE_LENGTH];
    m_Chip.SelectControlPage();
    for (unsigned i = 0; i < MAILBOX_RESPONSE_LENGTH; ++i)
        response[i] = m_Chip.Read(static_cast<unsigned char>(RESPONSE_FIRST + i));
    m_Logger.debug("Config LT86121EX success, get the response data:");
    m_Logger.debug("%s", LtCommon::FormatArrayToString(response, MAILBOX_RESPONSE_LENGTH).c_str());
}

bool Lt86121exControlHal::GetHotPlugStatus()
{
    // Page selection and read must stay together, or another thread could switch the page in
    // between. Only bit 0 of the register is the hot-plug state.
    ZQ::CAutoLock lock(m_Mutex);
    m_Chip.SelectControlPage();
    return (m_Chip.Read(HOT_PLUG) & 0x01) != 0;
}

void Lt86121exControlHal::WriteAudioInfoFrame(LtCommon::AudioInfoFrame_u frame)
{
    ZQ::CAutoLock lock(m_Mutex);
    // The infoframe registers are on another page, reached through an access window that stays
    // open for the whole loop and is closed after the last byte. Byte 0 goes to register 0xB1,
    // which the log shows as EBB1.
    m_Chip.OpenAccessWindow(PAGE_AUDIO_INFOFRAME);
    for (unsigned i = 0; i < LtCommon::AUDIO_INFOFRAME_LENGTH; ++i) {
        WriteRegister(static_cast<unsigned char>(AUDIO_INFOFRAME_FIRST + i), frame.m_Bytes[i]);
        m_Logger.debug("Config LT86121EX audio infoframe success, EBB%x=0x%x", i + 1, frame.m_Bytes[i]);
    }
    m_Chip.CloseAccessWindow();
}

bool Lt86121exControlHal::VerifyChipId()
{
    ZQ::CAutoLock lock(m_Mutex);
    unsigned char id[3];
    m_Chip.ReadIdentity(PAGE_IDENTITY, id, 3);
    // All three bytes must match 19 01 E2; the bytes actually read are logged either way.
    if (id[0] == 0x19 && id[1] == 0x01 && id[2] == 0xE2) {
        m_Logger.debug("LT86121EX chip ID = 0x%02x%02x%02x is correct", id[0], id[1], id[2]);
        return true;
    }
    m_Logger.error("LT86121EX chip ID = 0x%02x%02x%02x is incorrect, check with Reset timing or I2C communication",
                   id[0], id[1], id[2]);
    return false;
}

void Lt86121exControlHal::Reset()
{
    // Takes no lock, which lets UpdateFirmware call it while it holds the mutex.
    m_Chip.PulseReset();
}

void Lt86121exControlHal::Enable()
{
    Reset();
}

void Lt86121exControlHal::Disable()
{
    // Leaves the reset line at its false level until Enable pulses it again.
    m_Chip.SetResetLine(false);
}

void Lt86121exControlHal::UpdateFirmware()
{
    // The flash driver selects pages too.
    ZQ::CAutoLock lock(m_Mutex);
    const int result = LontiumFirmware::Update(
        m_Convertor, LontiumFirmware::LT86121EX_IMAGE, [](const char* bin, const unsigned char* version) {
            // The driver publishes its functions as a table of addresses, so the entry has to be
            // cast back to its real signature; index and type must match or the call is undefined.
            auto update = reinterpret_cast<lt86121ex_fw_update_t>(
                lt86121ex_get_driver_address_table()[LT86121EX_ENTRY_FW_UPDATE]);
            return update(bin, version);
        });
    // Only a result of 0 triggers another reset; any other result leaves the chip as the update
    // step left it.
    if (result == 0)
        Reset();
}
