#pragma once
// The simulated board of a server run off the board, set up before the
// hardware classes are built: the I2C device models at their board
// addresses, sysfs GPIO below the system root with the bridge chips' reset
// lines wired to the models and the reset key released, the simulated
// "/dev/mem" (MemDevice::CreateSim) with the FPGA window's device-model
// seam attached to the process window (journal off) and the FPGA block
// models on it (RTCP mailboxes, the output hot-plug counter, the PTP time
// base and the MAC's PTP time-stamp unit; with a link directory
// "/sim/fpga-link" shared with another unit the RTP link too; the RTP
// depacketiser receiving what the kernel delivers to the filter table's
// destinations, with the compressed-video receive ring behind it, and the
// HDMI output at the end of the frame-buffer read DMA; the preview writer
// captures the picture the output shows, or with the transmitter's FPGA
// image the source's moving test picture, whose frames and tones are
// captured on their own clocks, the encoded stream's packetiser and the
// JPEG XS encoder core; a receiver's JPEG XS decoder core shows its
// pictures at the HDMI output), and in
// "/srv/lontium/" one firmware image per bridge chip, of the version the
// chip models report, for every chip that has none there yet (so a start
// flashes nothing unless someone placed another image), a plugged
// 1920x1080p60 HDMI source at the receiver bridge (whose format the file
// "/sim/hdmi-input/format" switches, see SimHdmiSource), and the EDID
// library's directories below "/srv/edid/" with a valid 256-byte
// "default.bin" and one pre-defined sample where missing. The unit's UART
// "/dev/ttyUL2" is one end of a serial line whose other end is
// "/dev/ttyUL2.peer" (a null-modem cable to whoever plays the device). USB
// devices are plugged into the USB host port model by files in "/sim/usb/"
// (SimBoard::UsbControlDir). The bridge chips'
// flash is ready at once: the flash drivers' configuration and erase waits
// (seconds per EDID written) are skipped while the set-up lives. Files are written
// only below a system root. The Dante service's init script is answered by
// the service model: "start" brings its shared memory up and runs its
// periods, "stop" stops it and removes the shared memory, "check" exits 0
// while it runs and 1 otherwise.
// While it lives the models keep no journals (sys/Journal.h): nobody reads them in a
// running server, where they would grow with every access.

#include "hal/SimHdmiSource.h"
#include "lontium/lt_flash.h"
#include "simboard/AudioRingReaderModel.h"
#include "simboard/AudioRingWriterModel.h"
#include "simboard/BoardDevices.h"
#include "simboard/DanteService.h"
#include "simboard/FpgaWindowModel.h"
#include "simboard/HdmiOutputModel.h"
#include "simboard/JpegXsDecoderModel.h"
#include "simboard/JpegXsEncoderModel.h"
#include "simboard/PreviewCaptureModel.h"
#include "simboard/OutputHotPlugModel.h"
#include "simboard/PtpTimerModel.h"
#include "simboard/PtpTimestampModel.h"
#include "simboard/RtcpMailboxModel.h"
#include "simboard/PcmCaptureModel.h"
#include "simboard/PcmPlaybackModel.h"
#include "simboard/RtpDepacketiserModel.h"
#include "simboard/RtpLinkModel.h"
#include "simboard/RtpAudioPacketiserModel.h"
#include "simboard/RtpPacketiserModel.h"
#include "simboard/RtpTxTable.h"
#include "simboard/StreamRingWriterModel.h"
#include "simboard/TestPicture.h"
#include "simboard/SerialLine.h"
#include "simboard/SysfsGpio.h"
#include "simboard/UsbControlDir.h"
#include "simboard/GadgetConfigfs.h"
#include "simboard/UsbipKernel.h"
#include "simboard/UsbVbus.h"
#include "simboard/WriteDmaModel.h"

#include <memory>

class SimBoardSetup {
public:
    // The firmware version of the chip models and of the sample images.
    static constexpr unsigned char FIRMWARE_MAJOR = 1;
    static constexpr unsigned char FIRMWARE_MINOR = 0;
    static constexpr unsigned char FIRMWARE_PATCH = 0;
    // The front panel's reset key (MIO 30): released (high) unless a test
    // presses it by writing "0" to the line's value file.
    static constexpr unsigned RESET_KEY_GPIO = 334 + 30;
    // The HDMI source's PCM (two channels at 48 kHz) as the FPGA's rate
    // counter sees it; its video format is SimHdmiSource's (1920x1080p60
    // 4:2:2 10 bit unless switched), whose rate the capture starts with.
    static constexpr unsigned PCM_RATE_REG = 0x906b4;
    static constexpr unsigned DEFAULT_SOURCE_RATE = 60;
    // The FPGA image of a transmitter.
    static constexpr const char* TRANSMIT_IMAGE = "lite_transmit.bit";

    SimBoardSetup();
    ~SimBoardSetup();
    SimBoardSetup(const SimBoardSetup&) = delete;
    SimBoardSetup& operator=(const SimBoardSetup&) = delete;

    // A set-up on the simulated board, nullptr on the board. The devices stay
    // attached while the object lives.
    static std::unique_ptr<SimBoardSetup> SetUp();
    // The Dante service's stand-in: the init script starts the service model
    // (its shared memory up, periods on its clock), stops it and checks it,
    // until the answer is removed.
    static void AnswerDanteScript(SimBoard::DanteService& service);

    SimBoard::BoardDevices& Devices() { return m_Devices; }
    SimBoard::SysfsGpio& Gpio() { return m_Gpio; }
    // The model attached to the FPGA window; null without a system root.
    SimBoard::FpgaWindowModel* FpgaWindow() { return m_FpgaWindow.get(); }
    SimBoard::DanteService& Dante() { return m_Dante; }
    // The PTP time base (epoch counter, media timers) and the MAC's PTP
    // time-stamp unit on that window; null without a system root.
    SimBoard::PtpTimerModel* PtpTimer() { return m_PtpTimer.get(); }
    SimBoard::PtpTimestampModel* PtpTimestamps() { return m_PtpTimestamps.get(); }

private:
    static bool IsTransmitterImage();
    void AttachTransmitterMedia();

    SimBoard::SysfsGpio m_Gpio;
    SimBoard::BoardDevices m_Devices;
    std::unique_ptr<SimBoard::FpgaWindowModel> m_FpgaWindow;
    SimBoard::FpgaWindowModel* m_PreviousFpgaWindow = nullptr;
    std::unique_ptr<SimBoard::RtcpMailboxModel> m_RtcpMailbox;
    std::unique_ptr<SimBoard::RtpTxTable> m_RtpTx;
    std::unique_ptr<SimBoard::StreamRingWriterModel> m_VideoRing;
    std::unique_ptr<SimBoard::PcmPlaybackModel> m_PcmPlayback; // a receiver's
    std::unique_ptr<SimBoard::AudioRingWriterModel> m_AudioRingWriter; // a receiver's
    std::unique_ptr<SimBoard::RtpDepacketiserModel> m_Depacketiser;
    std::unique_ptr<SimBoard::RtpLinkModel> m_RtpLink; // with a link directory only
    std::unique_ptr<SimBoard::HdmiOutputModel> m_HdmiOutput;
    std::unique_ptr<SimBoard::JpegXsDecoderModel> m_JpegXsDecoder; // a receiver's
    // The transmitter's media: the source's picture through the capture
    // DMA, its sound through the PCM capture, the encoded stream out as RTP.
    std::unique_ptr<SimBoard::WriteDmaModel> m_Capture;
    std::unique_ptr<SimBoard::PcmCaptureModel> m_PcmCapture;
    std::unique_ptr<SimBoard::RtpPacketiserModel> m_Packetiser;
    std::unique_ptr<SimBoard::JpegXsEncoderModel> m_JpegXsEncoder;
    std::unique_ptr<SimBoard::RtpAudioPacketiserModel> m_AudioPacketiser;
    std::unique_ptr<SimBoard::AudioRingReaderModel> m_AudioRing;
    std::unique_ptr<SimBoard::PreviewCaptureModel> m_PreviewCapture;
    // The HDMI source's format, switched through a file below the root.
    std::unique_ptr<SimHdmiSource> m_HdmiSource;
    std::unique_ptr<SimBoard::OutputHotPlugModel> m_OutputHotPlug;
    std::unique_ptr<SimBoard::PtpTimerModel> m_PtpTimer;
    std::unique_ptr<SimBoard::PtpTimestampModel> m_PtpTimestamps;
    SimBoard::DanteService m_Dante;
    std::unique_ptr<SimBoard::SerialLine> m_SerialLine;
    std::unique_ptr<SimBoard::UsbControlDir> m_UsbControl;
    // The host port's VBUS switch on its GPIO line.
    std::unique_ptr<SimBoard::UsbVbus> m_UsbVbus;
    // The kernel's usbip drivers and gadget configfs (USB over IP between
    // two units, the composite gadget of a transmitter).
    std::unique_ptr<SimBoard::UsbipKernel> m_UsbipKernel;
    std::unique_ptr<SimBoard::GadgetConfigfs> m_GadgetConfigfs;
    LtFlash::WaitFn m_PreviousFlashWait = nullptr;
};
