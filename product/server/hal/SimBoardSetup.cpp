#include "hal/SimBoardSetup.h"

#include "audio/DanteDep.h"
#include "common/CommonInterface.h"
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
#include <string>
#include <utility>
#include <filesystem>
#include <memory>

namespace {

// A directory shared with the other unit of a linked pair, when there is one.
const char LINK_DIR[] = "/sim/fpga-link";
// The blocks the compressed-audio decoder hands to the PCM playback.
const unsigned PLAYBACK_CHANNELS = 2;
const unsigned PLAYBACK_BLOCK_SAMPLES = 1024;
// The receiver bridge's control page, and its register of the USB-C hot plug.
const uint8_t LT8668SX_CONTROL_PAGE = 0xE0;
const uint8_t LT8668SX_USBC_HOT_PLUG = 0x95;

// 32 bytes (0x00 to 0x1F) from address 0.
const char SAMPLE_IMAGE[] = ":10000000000102030405060708090A0B0C0D0E0F78\n"
                            ":10001000101112131415161718191A1B1C1D1E1F68\n"
                            ":00000001FF\n";

// The simulated flash finishes every configuration and erase at once.
void FlashReady(unsigned /*ms*/) {}

void WriteSampleImage(const LontiumFirmware::Image_t& image, const char* name)
{
    if (!LontiumFirmware::FindImage(image).empty())
        return;
    const std::string path = std::string(LontiumFirmware::IMAGE_DIR) + name;
    if (!ZQ::CFs::ReplaceFile(path, SAMPLE_IMAGE))
        log4cpp::Category::getInstance("qrl.simboard").error("cannot write the sample firmware image %s", path.c_str());
}

// A 256-byte EDID of a 1920x1080p 60Hz display named name with basic audio
// (two-channel LPCM) and the given product code.
std::string SampleEdid(const char* name, unsigned productCode)
{
    std::string e(256, '\0');
    const unsigned char base[] = {
        0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x46, 0x4C, 0, 0, 0, 0, 0, 0, 1, 30, 1, 4, 0xA5, 58,
        32, 120, 0x0E, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54, 0x20, 0, 0, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        // 148.5 MHz, 1920 + 280, 1080 + 45, progressive.
        0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00, 0x40, 0x44, 0x21, 0x00, 0x00, 0x1E};
    std::copy(base, base + sizeof base, e.begin());
    e[10] = static_cast<char>(productCode & 0xFF);
    e[11] = static_cast<char>(productCode >> 8);
    // Product name, range limits (bare), two empty descriptors.
    std::string text = std::string(name).substr(0, 12) + "\n";
    text.resize(13, ' ');
    e.replace(72, 18, std::string("\0\0\0\xFC\0", 5) + text);
    e.replace(90, 18, std::string("\0\0\0\xFD\0\x17\x4B\x0F\x5A\x11\x01\x0A      ", 18));
    e.replace(108, 18, std::string("\0\0\0\x10\0", 5) + std::string(13, '\0'));
    e[126] = 1;
    // CTA-861 extension: basic audio, VIC 16, LPCM 2ch 32-48 kHz 16-24 bit.
    const unsigned char extension[] = {0x02, 0x03, 0x0B, 0x40, 0x41, 0x90, 0x23, 0x09, 0x07, 0x07};
    std::copy(extension, extension + sizeof extension, e.begin() + 128);
    for (size_t block = 0; block < e.size(); block += 128) {
        unsigned sum = 0;
        for (size_t i = block; i < block + 127; ++i)
            sum += static_cast<unsigned char>(e[i]);
        e[block + 127] = static_cast<char>((256 - sum % 256) % 256);
    }
    return e;
}

// The EDID library's directories, its default EDID and one pre-defined
// sample, where they are missing.
void WriteEdidLibrary()
{
    for (const char* dir : {"/srv/edid/default/", "/srv/edid/pre-defined/", "/srv/edid/copy/", "/srv/edid/upload/"})
        ZQ::CFs::MkDir(dir);
    const std::pair<const char*, std::string> files[] = {
        {"/srv/edid/default/default.bin", SampleEdid("QRL DEFAULT", 0x0001)},
        {"/srv/edid/pre-defined/1080p60.bin", SampleEdid("QRL 1080P60", 0x0002)},
    };
    for (const auto& f : files)
        if (!ZQ::CFs::FsNodeExists(f.first) && !ZQ::CFs::ReplaceFile(f.first, f.second))
            log4cpp::Category::getInstance("qrl.simboard").error("cannot write the sample EDID %s", f.first);
}

// A plugged HDMI source at the receiver bridge: 4:2:2 at 10 bits, two
// channels of PCM at 48 kHz (the audio InfoFrame's bytes), with its hot
// plug; its video format is SimHdmiSource's.
void PresetHdmiSource(SimBoard::Lt8668sxModel& chip)
{
    const std::pair<uint8_t, uint8_t> registers[] = {
        {0xA1, 2},    {0xA2, 1},                                // 10 bits, 4:2:2
        {0x94, 0},    {0x9A, 0x01}, {0x9B, 0x0D}, {0x9D, 0x00}, // PCM, 2 channels, 48 kHz
        {0xA5, 1},                                              // HDMI hot plug
    };
    for (const auto& r : registers)
        chip.Set(LT8668SX_CONTROL_PAGE, r.first, r.second);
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
    m_PreviousFlashWait = LtFlash::SetTableWait(FlashReady);
    m_Devices.ConnectResetLines(m_Gpio);
    m_Gpio.SetInput(RESET_KEY_GPIO, true);
    m_Devices.Lt8668sx().SetFirmwareVersion(FIRMWARE_MAJOR, FIRMWARE_MINOR);
    m_Devices.Lt86121ex().SetFirmwareVersion(FIRMWARE_MAJOR, FIRMWARE_MINOR);
    m_Devices.Lt9611uxc().SetFirmwareVersion(FIRMWARE_MAJOR, FIRMWARE_MINOR, FIRMWARE_PATCH);
    PresetHdmiSource(m_Devices.Lt8668sx());

    // Never the machine's own file system.
    if (Sys::Root::Get().empty()) {
        log4cpp::Category::getInstance("qrl.simboard").error("no system root: no sample firmware images");
        return;
    }
    if (MemDevice::CreateSim()) {
        FpgaMemAdapter& window = FpgaMemAdapter::Instance();
        m_FpgaWindow = std::make_unique<SimBoard::FpgaWindowModel>(window.MappedRegisters());
        m_PreviousFpgaWindow = window.AttachModel(m_FpgaWindow.get());
        // The RTCP packets and the RTP destinations go to the other unit of
        // a linked pair; its streams are received from there.
        std::error_code error;
        const std::string link = Sys::Path(LINK_DIR);
        const bool linked = std::filesystem::is_directory(link, error);
        m_RtcpMailbox = std::make_unique<SimBoard::RtcpMailboxModel>(*m_FpgaWindow, linked ? link : "");
        m_RtpTx = std::make_unique<SimBoard::RtpTxTable>(*m_FpgaWindow);
        // What arrives for the IPMX inputs: its compressed video into the
        // receive ring, a receiver's PCM audio to what the unit plays (with
        // the decoded compressed audio: a WAV file below the root) and its
        // compressed audio into the compressed-audio receive ring.
        m_VideoRing = std::make_unique<SimBoard::StreamRingWriterModel>(*m_FpgaWindow);
        if (!IsTransmitterImage()) {
            m_PcmPlayback = std::make_unique<SimBoard::PcmPlaybackModel>(
                *m_FpgaWindow, PLAYBACK_CHANNELS, PLAYBACK_BLOCK_SAMPLES, SimBoard::PcmPlaybackModel::WAV_FILE);
            m_AudioRingWriter = std::make_unique<SimBoard::AudioRingWriterModel>(*m_FpgaWindow);
        }
        // The decoded pictures scanned out to the display, and a receiver's
        // JPEG XS decoder core, whose pictures go to the display directly.
        m_HdmiOutput = std::make_unique<SimBoard::HdmiOutputModel>(*m_FpgaWindow);
        if (!IsTransmitterImage()) {
            SimBoard::HdmiOutputModel& output = *m_HdmiOutput;
            m_JpegXsDecoder = std::make_unique<SimBoard::JpegXsDecoderModel>(
                *m_FpgaWindow, [&output](SimBoard::PlanarPicture&& picture) { output.ShowDecoded(std::move(picture)); });
        }
        m_Depacketiser = std::make_unique<SimBoard::RtpDepacketiserModel>(
            *m_FpgaWindow, m_VideoRing.get(), m_PcmPlayback.get(), m_AudioRingWriter.get(), m_JpegXsDecoder.get());
        if (linked)
            m_RtpLink = std::make_unique<SimBoard::RtpLinkModel>(*m_FpgaWindow, *m_RtcpMailbox, *m_RtpTx,
                                                                 *m_Depacketiser, link);
        if (IsTransmitterImage()) {
            AttachTransmitterMedia();
        } else {
            // A receiver's preview is the picture its output shows.
            m_PreviewCapture = std::make_unique<SimBoard::PreviewCaptureModel>(
                *m_FpgaWindow, [this](unsigned, unsigned) { return m_HdmiOutput->Last(); },
                [this] { return m_HdmiOutput->Shown(); });
        }
        m_OutputHotPlug = std::make_unique<SimBoard::OutputHotPlugModel>(*m_FpgaWindow);
        m_PtpTimer = std::make_unique<SimBoard::PtpTimerModel>(*m_FpgaWindow);
        // The MAC unit time-stamps the PTP event frames of its port on the
        // epoch (inside a lab; the link gate keeps the tap shut elsewhere).
        m_PtpTimestamps = std::make_unique<SimBoard::PtpTimestampModel>(
            *m_FpgaWindow, SimBoard::PtpTimestampModel::BASE, m_PtpTimer.get());
        // The PCM rate counter measures the source's 48 kHz.
        m_FpgaWindow->Preset(PCM_RATE_REG, 48000);
    }
    // The source's video format, in the bridge's report, the MIPI receiver's
    // ports and the capture's clock.
    m_HdmiSource = std::make_unique<SimHdmiSource>(m_Devices.Lt8668sx(), m_FpgaWindow.get(), m_Capture.get());
    m_SerialLine = std::make_unique<SimBoard::SerialLine>("/dev/ttyUL2", "/dev/ttyUL2.peer");
    // The host computer at the device port plugs its cable into the USB-C
    // port, whose hot plug the receiver bridge reports.
    m_UsbControl = std::make_unique<SimBoard::UsbControlDir>(
        SimBoard::UsbControlDir::DIR, [this](bool in) {
            m_Devices.Lt8668sx().Set(LT8668SX_CONTROL_PAGE, LT8668SX_USBC_HOT_PLUG, in ? 1 : 0);
        });
    m_UsbVbus = std::make_unique<SimBoard::UsbVbus>(m_Gpio);
    ZQ::CFs::MkDir("/var/run");
    m_UsbipKernel = std::make_unique<SimBoard::UsbipKernel>();
    m_GadgetConfigfs = std::make_unique<SimBoard::GadgetConfigfs>();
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
    WriteEdidLibrary();
}

bool SimBoardSetup::IsTransmitterImage()
{
    std::error_code error;
    return std::filesystem::read_symlink(Sys::Path(CommonInterface::SYSTEM_BIT_LINK), error).filename() ==
           TRANSMIT_IMAGE;
}

void SimBoardSetup::AttachTransmitterMedia()
{
    m_Capture = std::make_unique<SimBoard::WriteDmaModel>(*m_FpgaWindow);
    m_Capture->UseTestPicture(true);
    m_Capture->RunClock(1000 / DEFAULT_SOURCE_RATE);
    m_Packetiser = std::make_unique<SimBoard::RtpPacketiserModel>(*m_FpgaWindow, *m_RtpTx);
    // The JPEG XS encoder core codes the source's moving test picture at the
    // size it is configured for.
    m_JpegXsEncoder = std::make_unique<SimBoard::JpegXsEncoderModel>(
        *m_FpgaWindow, *m_RtpTx, [](uint32_t n, uint64_t captureUs, unsigned width, unsigned height) {
            return SimBoard::TestPicture::Planar(SimBoard::TestPicture::Code{n, captureUs}, width, height);
        });
    // The captured audio goes to the software's PCM area and, as the IPMX
    // PCM streams, to the audio packetiser, which also sends the encoded
    // audio of the compressed-audio ring.
    m_AudioPacketiser = std::make_unique<SimBoard::RtpAudioPacketiserModel>(*m_FpgaWindow, *m_RtpTx);
    SimBoard::RtpAudioPacketiserModel& audio = *m_AudioPacketiser;
    m_AudioRing = std::make_unique<SimBoard::AudioRingReaderModel>(*m_FpgaWindow, "");
    m_AudioRing->OnPacket([&audio](const uint8_t* packet, size_t size) { audio.PushCompressed(packet, size); });
    // The capture writes blocks only while they go somewhere: to the
    // software's reader or to an audio stream that leaves the unit (one
    // whose destination has no route yet may come to).
    m_PcmCapture = std::make_unique<SimBoard::PcmCaptureModel>(*m_FpgaWindow);
    SimBoard::PcmCaptureModel& pcm = *m_PcmCapture;
    m_PcmCapture->OnBlock(
        [&audio](const int32_t* samples, size_t frames, unsigned channels, unsigned rate) {
            audio.Push(samples, frames, channels, rate);
        },
        [&audio] {
            using Want = SimBoard::PcmCaptureModel::Want;
            return audio.Reaches() ? Want::YES : audio.Sends() ? Want::NOT_YET : Want::NO;
        });
    m_RtpTx->OnChange(&pcm, [&pcm](unsigned, unsigned, const SimBoard::RtpTxTable::Entry&) { pcm.Wake(); });
    m_PcmCapture->RunClock();
    // The preview shows the source's picture of the frame being captured.
    SimBoard::WriteDmaModel& capture = *m_Capture;
    // The picture of a frame is its code's: while the capture is off, the
    // frame does not change.
    m_PreviewCapture = std::make_unique<SimBoard::PreviewCaptureModel>(
        *m_FpgaWindow,
        [&capture](unsigned width, unsigned height) {
            return SimBoard::TestPicture::Planar(capture.Current(), width, height);
        },
        [&capture] {
            const SimBoard::TestPicture::Code code = capture.Current();
            return uint64_t{code.frame} << 32 ^ code.captureUs;
        });
}

SimBoardSetup::~SimBoardSetup()
{
    // The media clocks end before the window they write goes.
    m_HdmiSource.reset();
    m_PreviewCapture.reset();
    m_JpegXsEncoder.reset();
    m_Capture.reset();
    if (m_PcmCapture)
        m_RtpTx->OnChange(m_PcmCapture.get(), nullptr);
    m_PcmCapture.reset();
    m_AudioRing.reset();
    m_AudioPacketiser.reset();
    m_Packetiser.reset();
    // The receive side stops before the decoder core and the display it feeds.
    m_RtpLink.reset();
    m_Depacketiser.reset();
    m_JpegXsDecoder.reset();
    Sys::CommandRunner::SetSimAnswer(DanteDep::SCRIPT, nullptr);
    if (m_FpgaWindow)
        FpgaMemAdapter::Instance().AttachModel(m_PreviousFpgaWindow);
    Sys::Journals::SetOn(true);
    LtFlash::SetTableWait(m_PreviousFlashWait);
}

std::unique_ptr<SimBoardSetup> SimBoardSetup::SetUp()
{
    if (!Sys::IsSimulated())
        return nullptr;
    return std::make_unique<SimBoardSetup>();
}
