#include "hal/SimBoardSetup.h"

#include "audio/DanteDep.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"
#include "lontium/LontiumFirmware.h"
#include "sys/Backend.h"
#include "sys/CommandRunner.h"
#include "sys/Journal.h"
#include "sys/Root.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

// A directory shared with the other unit of a linked pair, when there is one.
const char LINK_DIR[] = "/sim/fpga-link";

// 32 bytes (0x00 to 0x1F) from address 0.
const char SAMPLE_IMAGE[] = ":10000000000102030405060708090A0B0C0D0E0F78\n"
                            ":10001000101112131415161718191A1B1C1D1E1F68\n"
                            ":00000001FF\n";

void WriteSampleImage(const LontiumFirmware::Image_t& image, const char* name)
{
    if (!LontiumFirmware::FindImage(image).empty())
        return;
    const std::string path = std::string(LontiumFirmware::IMAGE_DIR) + name;
    if (!ZQ::CFs::ReplaceFile(path, SAMPLE_IMAGE))
        log4cpp::Category::getInstance("qrl.simboard").error("cannot write the sample firmware image %s", path.c_str());
}

} // namespace

void SimBoardSetup::AnswerDanteScript(SimBoard::DanteService& service)
{
    Sys::CommandRunner::SetSimAnswer(DanteDep::SCRIPT, [&service](const Sys::Argv& argv, std::string&) {
        const std::string command = argv.size() > 1 ? argv[1] : "";
        if (command == "start") {
            if (!service.IsRunning() && !service.Start())
                return 1;
            service.StartClock();
        } else if (command == "stop") {
            service.Stop();
        } else if (command == "check") {
            return service.IsRunning() ? 0 : 1;
        }
        return 0;
    });
}

SimBoardSetup::SimBoardSetup()
{
    AnswerDanteScript(m_Dante);
    Sys::Journals::SetOn(false);
    m_Devices.ConnectResetLines(m_Gpio);
    m_Gpio.SetInput(RESET_KEY_GPIO, true);
    m_Devices.Lt8668sx().SetFirmwareVersion(FIRMWARE_MAJOR, FIRMWARE_MINOR);
    m_Devices.Lt86121ex().SetFirmwareVersion(FIRMWARE_MAJOR, FIRMWARE_MINOR);
    m_Devices.Lt9611uxc().SetFirmwareVersion(FIRMWARE_MAJOR, FIRMWARE_MINOR, FIRMWARE_PATCH);

    // Never the machine's own file system.
    if (Sys::Root::Get().empty()) {
        log4cpp::Category::getInstance("qrl.simboard").error("no system root: no sample firmware images");
        return;
    }
    if (MemDevice::CreateSim()) {
        FpgaMemAdapter& window = FpgaMemAdapter::Instance();
        m_FpgaWindow = std::make_unique<SimBoard::FpgaWindowModel>(window.MappedRegisters());
        m_PreviousFpgaWindow = window.AttachModel(m_FpgaWindow.get());
        // The RTCP packets go to the other unit of a linked pair.
        std::error_code error;
        const std::string link = Sys::Path(LINK_DIR);
        m_RtcpMailbox = std::make_unique<SimBoard::RtcpMailboxModel>(
            *m_FpgaWindow, std::filesystem::is_directory(link, error) ? link : "");
        m_OutputHotPlug = std::make_unique<SimBoard::OutputHotPlugModel>(*m_FpgaWindow);
    }
    ZQ::CFs::MkDir("/tmp");
    ZQ::CFs::MkDir(LontiumFirmware::IMAGE_DIR);
    char name[96];
    std::snprintf(name, sizeof(name), "LT8668SX_HDMI+TypeC_To_2Port_DSI_V%u.%u_sim.hex", FIRMWARE_MAJOR,
                  FIRMWARE_MINOR);
    WriteSampleImage(LontiumFirmware::LT8668SX_IMAGE, name);
    std::snprintf(name, sizeof(name), "LT86121EX_V%u.%u_sim.hex", FIRMWARE_MAJOR, FIRMWARE_MINOR);
    WriteSampleImage(LontiumFirmware::LT86121EX_IMAGE, name);
    std::snprintf(name, sizeof(name), "LT9611UXC_DSI_V%u.%u.%u_sim.hex", FIRMWARE_MAJOR, FIRMWARE_MINOR,
                  FIRMWARE_PATCH);
    WriteSampleImage(LontiumFirmware::LT9611UXC_IMAGE, name);
}

SimBoardSetup::~SimBoardSetup()
{
    Sys::CommandRunner::SetSimAnswer(DanteDep::SCRIPT, nullptr);
    if (m_FpgaWindow)
        FpgaMemAdapter::Instance().AttachModel(m_PreviousFpgaWindow);
    Sys::Journals::SetOn(true);
}

std::unique_ptr<SimBoardSetup> SimBoardSetup::SetUp()
{
    if (!Sys::IsSimulated())
        return nullptr;
    return std::make_unique<SimBoardSetup>();
}
