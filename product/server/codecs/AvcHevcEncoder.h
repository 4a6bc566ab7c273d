#pragma once
// The transmitter's AVC/HEVC encoder on the codec unit (encoder 1 of the
// encoder controller) and the owner of the expert settings of the list
// "VcuEncode" (row ".1").
//
// Every commit that finds a changed flag tears the whole pipeline down and
// builds it again: capture input -> codec-unit engine -> FPGA stream ring,
// MPEG-TS over UDP and a file dump of access units. Before building it
// corrects the controller's settings the codec unit cannot take and writes
// the corrected values back to the controller's "VideoEncode" instance. It
// also sets the stream's RTP payload type and the FPGA's video output delay
// and runs the codec unit's quality-of-service script.
//
// Threads: the setters and ExecuteOp run on the framework's threads and
// only store (under the settings lock); CommitConfig, GetStatus and every
// step of a GOP-restart burst run on the shared schedule's thread, so only
// that thread touches the pipeline. RestartGop may be called from any
// thread: it posts the burst to the schedule. The engine's thread delivers
// ReceiveEncodeDelay and WriteAccessUnit; the tear-down unsubscribes them
// and drains the engine before the dump file is closed.

#include "codecs/CodecSettings.h"
#include "codecs/MpegIpOutput.h"
#include "codecs/VcuEncodeConfig.h"
#include "codecs/VcuEncoder.h"
#include "codecs/VcuEncoderInput.h"
#include "codecs/VcuEncoderOutput.h"
#include "codecs/VcuQos.h"
#include "codecs/VideoEncoder.h"
#include "hal/IpmxFpgaHal.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/File.h"
#include "zq/Functor.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }
struct AvcHevcEncoderSetting;

class AvcHevcEncoder : public VideoEncoder, public TRM::ITrmHandler {
public:
    static constexpr const char* LIST = "VcuEncode";
    static constexpr const char* QOS_SCRIPT = VCU_QOS_SCRIPT;
    // The only directory the access-unit dump is written to.
    static constexpr const char* DUMP_DIR = "/dev/shm/";
    // Status 1 (encoding) from this output rate on, bit/s.
    static constexpr uint32_t RUNNING_MIN_BITRATE = 100000;
    // Without expert mode the bit rate is capped at this, Mbit/s.
    static constexpr uint32_t MAX_SIMPLE_BITRATE = 25;
    // A GOP-restart burst: this many new GOPs, one every period.
    static constexpr uint32_t GOP_RESTARTS = 150;
    static constexpr uint32_t GOP_RESTART_PERIOD_MS = 10;
    // A dumped unit is logged every logFreq-th unit when logFreq is above this.
    static constexpr uint32_t DUMP_LOG_MIN_FREQ = 90;

    AvcHevcEncoder(TRM::CTrmServer& server, ZQ::CSchedule& schedule, const TRM::COid& videoEncodeInst);
    ~AvcHevcEncoder() override;

    // VideoEncoder. SetBitsPerPixel is ignored; SetInputTimingStd and
    // SetInputColorimetery store without marking.
    void SetState(bool enabled) override;
    void SetCodec(VideoCodec_e codec) override;
    void SetInputChromaFormat(VideoChromaFormat_e chroma) override;
    void SetInputColorDepth(VideoColorDepth_e depth) override;
    void SetColorMode(VideoColorMode_e mode) override;
    void SetChromaFormat(VideoChromaFormat_e chroma) override;
    void SetColorDepth(VideoColorDepth_e depth) override;
    void SetBitrateMode(VideoBitrateMode_e mode) override;
    void SetBitsPerPixel(VideoBpp_e bpp) override;
    void SetBitrate(int mbps) override;
    void SetInputFormat(DisplayType_e format) override;
    void SetInputTimingStd(VideoTimingStandard_e standard) override;
    void SetInputColorimetery(Colorimetry_e colorimetry) override;
    void SetFormatMode(ModeAutoManual_e mode) override;
    void SetManualFormat(DisplayType_e format) override;
    void GetStatus(Status_t& status) override;
    void CommitConfig() override;

    // The framework side of the "VcuEncode" settings.
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

    // A peer asked for a new GOP: a burst of GOP_RESTARTS forced GOPs on the
    // shared schedule, from a step posted at once. Nothing without an engine.
    void RestartGop();

    // The engine's reports while a pipeline runs.
    void ReceiveEncodeDelay(const unsigned long& delayUs);
    void WriteAccessUnit(const Dlv::VideoAccessUnit& unit);

    // The automatic tables by output format.
    static uint32_t CaculateAutoBitrate(DisplayType_e format); // Mbit/s
    static uint32_t CaculateInputDelay(DisplayType_e format);  // percent of a frame time

    // The settings a commit works from; the setters and ExecuteOp write
    // them under the settings lock.
    struct Settings_t {
        bool enabled = false;
        VideoCodec_e codec = VIDEO_CODEC_NONE;
        CodecFormat_t format;
        VideoBitrateMode_e bitrateMode = VIDEO_BITRATE_MODE_NONE;
        int bitrate = 0; // Mbit/s
        Colorimetry_e colorimetry = COLORIMETRY_NONE;

        uint32_t inputDelayMode = 0;
        uint32_t inputDelayRatio = 0;
        uint32_t inputLogFreq = 0;
        uint32_t outputLogFreq = 0;
        bool fpgaOutput = true;
        bool tsOutput = false;
        bool fileOutput = false;
        std::string tsUrl;
        std::string filePath;
        VcuEncodeConfig_t config; // the expert fields
    };
    // For tests: the stored settings, the configuration the last commit
    // made, the engine of the running pipeline (null when torn down) and
    // the process-wide count of the burst in progress. Schedule thread.
    Settings_t GetSettings() const;
    VcuEncodeConfig_t GetEncodeConfig() const;
    const VcuEncoder* GetEngine() const { return m_Engine.get(); }
    bool IsRunning() const { return m_Engine != nullptr; }
    static uint32_t GetRestartGopCount() { return s_RestartGopCount.load(); }

private:
    struct Flags_t {
        bool settings = false;
        bool general = false;
        bool input = false;
        bool output = false;
        bool Any() const { return settings || general || input || output; }
    };

    // Settings catalogue (AvcHevcEncoderSettings.cpp).
    static const AvcHevcEncoderSetting* Catalogue(size_t& count);
    static const AvcHevcEncoderSetting* FindSetting(const std::string& label);
    bool* FlagOf(int flag);
    void UpdateVars();
    void CorrectConfig();

    void TearDownCodec();
    void SetUpCodec(const Settings_t& s);
    void ConfigQos(DisplayType_e format);
    void OpenDumpFile(const std::string& path);
    void RestartGopStep();
    void AddGopStepLocked(uint32_t delayMs);

    TRM::CTrmServer& m_Server;
    TRM::CServerDataEngine& m_Data;
    ZQ::CSchedule& m_Schedule;
    // The tasks the component puts on the schedule, every one cancelled at
    // destruction. Commits are scheduled from the framework's threads; a
    // burst is started from any thread and re-armed on the schedule's, and a
    // call during a burst starts a second chain, so each step's event is
    // kept until it has run.
    std::mutex m_EventLock;
    ZQ::CSchedule::CEvent m_CommitEvent;            // under m_EventLock
    std::vector<ZQ::CSchedule::CEvent> m_GopEvents; // under m_EventLock
    bool m_Closing = false;                         // under m_EventLock
    const TRM::COid m_ListInst{1};
    const TRM::COid m_RowInst{1};
    const TRM::COid m_VideoEncodeInst;
    log4cpp::Category& m_Logger;
    IpmxFpgaHal m_Hal;

    mutable std::mutex m_SettingsLock;
    Settings_t m_Settings; // under m_SettingsLock
    Flags_t m_Flags;       // under m_SettingsLock

    // The pipeline (schedule thread).
    std::unique_ptr<VcuEncoder> m_Engine;
    VcuEncoderInput m_Input;
    VcuEncoderOutput m_FpgaOutput;
    MpegIpOutput m_TsOutput;
    ZQ::CFile m_DumpFile;
    bool m_FpgaOutputOpen = false;
    bool m_TsOutputOpen = false;
    bool m_FileOutputOpen = false;
    VcuEncodeConfig_t m_Config; // under m_SettingsLock (read by tests)
    uint32_t m_InputDelayRatio = 0;
    uint32_t m_DumpLogFreq = 0;

    // Written on the engine's thread while the pipeline runs.
    std::atomic<uint32_t> m_EncodeDelayUs{0};
    std::atomic<bool> m_DelayReported{false};
    size_t m_AuCount = 0;
    size_t m_AuMaxSize = 0;

    ZQ::CFunctor<void(const unsigned long&)> m_OnDelay;
    ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)> m_OnAccessUnit;
    ZQ::CFunctor<void(const Vcu::Codec_e&)> m_OnCodec;
    ZQ::CFunctor<void(const Dlv::Fragment&)> m_OnFragment;
    ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)> m_OnTsUnit;
    ZQ::CFunctor<Dlv::Picture()> m_OnRequest;
    ZQ::CFunctor<void(const Dlv::Picture&)> m_OnPicture;

    // The GOP restarts of the burst in progress, one count for every encoder.
    static std::atomic<uint32_t> s_RestartGopCount;
};
