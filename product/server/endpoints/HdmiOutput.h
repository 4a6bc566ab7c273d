#pragma once
// The unit's HDMI output (instance ".1"): the FPGA's MIPI transmitter, the
// DSI-to-HDMI bridge (LT9611UXC) and the HDMI transmitter (LT86121EX).
//
// It follows the output format the output controller publishes (and, on a
// receiver, the decoder's colour settings) and on a change programs the
// MIPI transmitter, the HDMI timing, the colour-format conversion and the
// AVI InfoFrame. On a transmitter it switches the two HDMI chips on and off
// from `hdmioutputEnable` and `outputState` and tells its reset subscribers
// each time it switches them on. It sends CEC commands to the display,
// publishes the output's status every 2000 ms, raises `hdmioutputHpdFlag`
// when the FPGA counted hot-plug events (looked at every 3000 ms) and on a
// receiver watches the MIPI transmitter's lock every 1000 ms.
//
// Threads: HandleEvent and HandleTrmEvent run on the engine's thread (the
// CEC and MIPI CRC commands reach the chips there; the chip classes
// serialise their own sequences); the commit, the status, hot-plug and
// watchdog tasks and the timing run on the shared schedule, one at a time.
// The settings are atomics: a change that lands during a commit sets
// changed again and commits again. No task runs after the destructor.

#include "common/MediaTypes.h"
#include "hal/MipiControlHal.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Delegate.h"
#include "zq/EventSet.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class Lt86121exControlHal;
class Lt9611uxcControlHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class HdmiOutput : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t MONITOR_PERIOD_MS = 1000;
    static constexpr uint32_t HOT_PLUG_PERIOD_MS = 3000;
    // The timing after a commit with an IPMX source or after a recovery.
    static constexpr uint32_t TIMING_DELAY_MS = 1000;
    // Unready checks in a row that start a recovery: more than this.
    static constexpr uint32_t UNLOCK_LIMIT = 8;
    // Recoveries without a ready check that stop the watchdog: more than this.
    static constexpr uint32_t RESET_LIMIT = 5;
    // FPGA registers: the hot-plug count (low 8 bits), its clear register
    // and the output path's YUV 4:4:4 packing flag (bit 24).
    static constexpr unsigned HOT_PLUG_COUNT_REG = 0x90074;
    static constexpr unsigned HOT_PLUG_CLEAR_REG = 0x90070;
    static constexpr unsigned PACKING_FLAG_REG = 0x901bc;
    static constexpr unsigned PACKING_FLAG_BIT = 24;
    // The longest CEC frame a custom command may send.
    static constexpr size_t CEC_FRAME_MAX = 16;

    // The MIPI colour-space index: 0-2 YCbCr 4:2:0, 3-5 4:2:2, 6-8 4:4:4,
    // 9-11 RGB, by depth.
    using ColorSpace_e = MipiControlHal::ColorSpace_e;

    // `hdmioutputCecStandardCommand`.
    enum Cec_e : uint32_t {
        CEC_NONE = 0,
        CEC_DISPLAY_ON = 1,
        CEC_DISPLAY_STANDBY = 2,
        CEC_MUTE = 3,
        CEC_RESTORE_VOLUME = 4,
    };

    // The content of one AVI InfoFrame before packing.
    struct AviInfoFrameData_t {
        VideoChromaFormat_e chromaFormat = VIDEO_CHROMA_FORMAT_NONE; // Y
        uint8_t activeFormatPresent = 0;                             // A0
        uint32_t barInfo = 0;                                        // B1:B0
        uint32_t scanInfo = 0;                                       // S1:S0
        Colorimetry_e colorimetry = COLORIMETRY_NONE;                // C, EC and ACE
        uint32_t pictureAspectRatio = 0;                             // M1:M0
        uint32_t activeFormatAspectRatio = 0;                        // R3:R0
        uint32_t rgbQuantizationRange = 0;                           // Q1:Q0
        uint32_t nonUniformScaling = 0;                              // SC1:SC0
        uint8_t vic = 0;                                             // VIC
        uint32_t yccQuantizationRange = 0;                           // YQ1:YQ0
        uint32_t contentType = 0;                                    // CN1:CN0
        uint8_t pixelRepetition = 0;                                 // PR3:PR0
        uint16_t endOfTopBar = 0;
        uint16_t startOfBottomBar = 0;
        uint16_t endOfLeftBar = 0;
        uint16_t startOfRightBar = 0;
    };
    static constexpr size_t AVI_INFOFRAME_LENGTH = 18;

    // Whether the MIPI transmitter is locked (the watchdog's question).
    using ReadyProbe = std::function<bool()>;

    HdmiOutput(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule, MipiControlHal& mipi,
               Lt9611uxcControlHal& lt9611uxc, Lt86121exControlHal& lt86121ex);
    ~HdmiOutput() override;
    HdmiOutput(const HdmiOutput&) = delete;
    HdmiOutput& operator=(const HdmiOutput&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void HandleTrmEvent(TrmEvent_e event) override;

    // The tasks of the shared schedule.
    void CommitConfig();
    void UpdateVars();
    void UpdateStatus();
    void HotPlugProcess();
    void MonitorProcess();
    void SetVideoTiming(DisplayType_e format, VideoTimingStandard_e standard);
    // 2 holds both HDMI chips in reset; any other value pulses their resets
    // and tells the reset subscribers.
    void SetOutputSwitch(Enable_e enable);
    void UpdateColorimetryFromActiveSource();

    // Told each time the HDMI chips are switched on, in subscription order.
    long SubscribeResetChip(const ZQ::CFunctor<void()>& functor);
    long UnsubscribeResetChip(const ZQ::CFunctor<void()>& functor);

    // Replaces the watchdog's question (default: MipiControlHal::GetMipiTxReady).
    // Before the watchdog runs.
    void SetReadyProbe(ReadyProbe probe);

    // Direct setters (the variables reach the members through HandleEvent).
    void SetOutputEnable(Enable_e enable);
    void SetVideoFormat(DisplayType_e format);
    void SetChromaFormat(VideoChromaFormat_e chroma);
    void SetColorDepth(VideoColorDepth_e depth);
    void SetDecodeTestModeEnable(Enable_e enable);
    void SetInputType(InputType_e input);

    // Colour format, AVI InfoFrame and CEC (HdmiOutputSignal.cpp).
    // Applies an output chroma format and depth to the HDMI chain and
    // publishes what is sent.
    void ConvertColorFormat(VideoChromaFormat_e chroma, VideoColorDepth_e depth);
    // Sets what the HDMI transmitter sends for a colour space and programs
    // its conversion.
    void ConvertProperColorFormat(ColorSpace_e space, VideoChromaFormat_e& chroma, VideoColorDepth_e& depth);
    // Chroma formats and depths outside the table give colour space 0.
    static ColorSpace_e GetTranslateColorSpaceOutput(VideoChromaFormat_e chroma, VideoColorDepth_e depth);
    void PackageYuv444ToRgb888(ColorSpace_e space);
    static Colorimetry_e ConvertManualColorimetry(Colorimetry_e colorimetry);
    void SetAviInfoFrame(VideoChromaFormat_e chroma);
    static std::vector<uint8_t> BuildAviInfoFrame(const AviInfoFrameData_t& data);
    static uint8_t CalculateCheckSum(const std::vector<uint8_t>& bytes);
    void CecStandardCommandProcess(Cec_e& command);
    // Bytes of two hexadecimal digits with one separator between them
    // ("40:04"), 1 to CEC_FRAME_MAX of them; any other text is refused
    // with an error line and nothing is sent.
    void CecCustomCommandProcess(const std::string& text);
    // The frame of a custom text; false for a text of any other form.
    static bool ParseCecCustomText(const std::string& text, std::vector<uint8_t>& frame);

private:
    void Follow(bool follow);
    uint32_t ReadNumber(const char* label, const TRM::COid& inst) const;
    void Publish(const char* label, uint32_t value);
    // Stores a non-zero value into a member (changed when it differs);
    // false for 0, which changes nothing.
    template <typename T>
    bool Store(std::atomic<T>& member, uint32_t value);
    void Commit();
    // The task into a slot, replacing (cancelling) the one there; nothing
    // once the object is being destroyed.
    void Arm(ZQ::CSchedule::CEvent& slot, const ZQ::CSchedule::Task& task, uint32_t delayMs, bool repeat);
    void Disarm(ZQ::CSchedule::CEvent& slot);
    void ArmTiming(DisplayType_e format, VideoTimingStandard_e standard, uint32_t delayMs);

    TRM::CTrmServer& m_Server;
    TRM::CServerDataEngine& m_Engine;
    std::atomic<InputType_e> m_InputType{INPUT_TYPE_NONE};
    std::atomic<DisplayType_e> m_VideoFormat{DISPLAY_TYPE_3840x2160P_6000};
    std::atomic<VideoChromaFormat_e> m_ChromaFormat{VIDEO_CHROMA_FORMAT_YCBCR422};
    std::atomic<VideoColorDepth_e> m_ColorDepth{VIDEO_COLOR_DEPTH_10BIT};
    std::atomic<Colorimetry_e> m_ConvertedColorimetry{COLORIMETRY_BT709};
    std::atomic<Enable_e> m_DecodeTestMode{ENABLE_OFF};
    std::atomic<ModeAutoManual_e> m_DecodeFormatMode{MODE_NONE};
    std::atomic<VideoChromaFormat_e> m_ConvertedChromaFormat{VIDEO_CHROMA_FORMAT_YCBCR422};
    std::atomic<VideoColorDepth_e> m_ConvertedColorDepth{VIDEO_COLOR_DEPTH_10BIT};
    std::atomic<VideoTimingStandard_e> m_TimingStandard{VIDEO_TIMING_STANDARD_NONE};
    Enable_e m_AppliedEnable = ENABLE_NONE; // the commit's own
    std::atomic<Enable_e> m_Enable{ENABLE_NONE};
    std::atomic<bool> m_Changed{false};
    std::atomic<Colorimetry_e> m_NativeColorimetry{COLORIMETRY_BT709};
    uint32_t m_AudioSourceType = 0; // the status task's own, as the four below
    uint32_t m_AudioChannelNumber = 0;
    uint32_t m_AudioChannelSamples = 0;
    uint32_t m_AudioBitDepth = 0;
    uint32_t m_ConnectionStatus = 0;
    uint32_t m_UnlockCounter = 0; // the schedule's
    uint32_t m_ResetCounter = 0;
    ZQ::CSchedule& m_Schedule;
    std::mutex m_EventLock; // the three slots below and m_Stopping
    ZQ::CSchedule::CEvent m_StatusEvent;
    ZQ::CSchedule::CEvent m_MonitorEvent;
    ZQ::CSchedule::CEvent m_TimingEvent;
    bool m_Stopping = false;
    ZQ::CSchedule::CEvent m_HotPlugEvent;
    ZQ::CEventSet m_Commits;
    ZQ::CDelegate<void()> m_ResetNotification;
    MipiControlHal& m_Mipi;
    Lt9611uxcControlHal& m_Lt9611uxc;
    Lt86121exControlHal& m_Lt86121ex;
    const TRM::COid m_Instance;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    std::atomic<uint32_t> m_OutputState{2};
    std::atomic<bool> m_OutputStateChanged{false};
    bool m_MipiTxOpen = false; // the schedule's
    ReadyProbe m_ReadyProbe;
    log4cpp::Category& m_Logger;
};
