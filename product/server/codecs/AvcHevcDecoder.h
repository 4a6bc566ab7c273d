#pragma once
// The receiver's AVC/HEVC decoder for IP group 2, on the codec unit: the
// decoder controller drives it as a VideoDecoder, and it owns the list
// `VcuDecode` (row ".1") of the codec unit's decoder settings.
//
// Pipeline: receive ring reader -> stream probe and decoder engine ->
// decoded-picture output -> FPGA display path. A commit (re)starts the ring
// reader only; the codec (engine and output) is set up when the probe
// reports a stream not seen before, and torn down by a commit, by the end of
// the stream, by a changed stream (ReceiveStreamStopped), by a reset (the
// controller's watchdog) or when the ring reader finds the stream's codec
// changed (its payload type), so that the probe's report of the new stream
// sets up the engine of its codec. Resets run on the component's own
// schedule thread.
//
// Threads: the framework's (ExecuteOp, HandleTrmEvent), the controller's
// (setters, CommitConfig, ResetDecoder, GetStatus, ReceiveStreamStopped),
// the own schedule thread (scheduled commits and resets) and the ring
// reader's (probe reports, codec reports, end of stream, bit rate). Lock order: the
// pipeline lock (every start and stop of input and codec) before the
// stream-info lock (the stored stream information); the reader thread never
// waits for the pipeline while the input is being stopped, so a stop never
// waits for the reader in vain.

#include "codecs/CodecSettings.h"
#include "codecs/VcuDecodeConfig.h"
#include "codecs/VcuDecoderOutput.h"
#include "codecs/VcuQos.h"
#include "codecs/VideoDecoder.h"
#include "codecs/VideoStreamParser.h"
#include "trm/DbThread.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class IpmxFpgaHal;
class VcuDecoder;
class VcuDecoderInput;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class AvcHevcDecoder : public VideoDecoder, public TRM::ITrmHandler {
public:
    static constexpr const char* LIST = "VcuDecode";
    static constexpr const char* QOS_SCRIPT = VCU_QOS_SCRIPT;
    // A stream change reported sooner after the last accepted one is ignored.
    static constexpr uint64_t STREAM_STOPPED_DEBOUNCE_US = 200000;
    // Measured input rate from which the decoder counts as running.
    static constexpr uint64_t RUNNING_BITRATE = 50000;

    explicit AvcHevcDecoder(TRM::CTrmServer& server);
    ~AvcHevcDecoder() override;

    // Does nothing: the pipeline stops through commits and resets.
    void Stop() override;
    void SetState(bool enabled) override;
    bool GetState() override;
    void SetNativeChromaFormat(VideoChromaFormat_e chroma) override;
    void SetNativeColorDepth(VideoColorDepth_e depth) override;
    void SetColorMode(VideoColorMode_e mode) override;
    void SetChromaFormat(VideoChromaFormat_e chroma) override;
    void SetColorDepth(VideoColorDepth_e depth) override;
    void SetNativeFormat(DisplayType_e format) override;
    void SetNativeTimingStd(VideoTimingStandard_e standard) override;
    void SetFormatMode(ModeAutoManual_e mode) override;
    void SetManualFormat(DisplayType_e format) override;
    void GetStatus(Status_t& status) override;
    // State, input or output change: stops input and codec and starts the
    // input when enabled; video-parameter change: writes the video
    // parameters and runs the QoS script.
    void CommitConfig() override;
    // Tears the codec down and starts the input (also when disabled).
    void ResetDecoder() override;

    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

    // The IPMX input of IP group 2 changed or stopped its stream.
    void ReceiveStreamStopped();

    // Notifications of the probe and the ring reader (the reader's thread).
    void ReceiveStreamInfo(const VideoStreamInfo_t& info);
    void ReceiveStreamCodec(const HcCodec_e& codec);
    void ReceiveEndOfStream();
    void ReceiveInputBitrate(unsigned long bitrate);

    // For tests: the pipeline's state, the settings as stored and the tasks
    // the own schedule ran.
    bool IsInputRunning() const { return m_InputRunning; }
    bool IsCodecRunning() const { return m_CodecRunning; }
    bool HasEngine();
    VcuDecodeConfig_t GetDecodeConfig();
    VcuDecodeOutputConfig_t GetOutputConfig();
    uint32_t GetInputLogFreq();
    uint64_t ScheduledRuns() const { return m_Schedule.Runs(); }

private:
    void UpdateVars();
    bool SetUpCodec();
    void TearDownCodec();
    void StartInput();
    void StopInput();
    void StartCodec();
    void StopCodec();
    void ConfigVideo();
    void ConfigQos();
    // Restarts the reader through a reset on the own schedule.
    void ScheduleReset();
    // The engine's part of the reader's fragments.
    void ForwardFragment(const Dlv::Fragment& fragment);
    // The pipeline lock for a notification on the reader's thread; not
    // owned when the input is being stopped or no longer runs.
    std::unique_lock<std::mutex> LockPipelineForReader();
    uint32_t ReadSetting(const char* label);

    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule m_Schedule;
    TRM::CDbThread m_Thread;
    const TRM::COid m_Oid;
    ZQ::CSchedule::CEvent m_CommitEvent;
    ZQ::CSchedule::CEvent m_RestartEvent;
    std::mutex m_EventLock; // the two events

    std::unique_ptr<VcuDecoderInput> m_Input;
    std::unique_ptr<VcuDecoderOutput> m_Output;
    std::unique_ptr<VideoStreamParser> m_Parser;
    std::unique_ptr<IpmxFpgaHal> m_Hal;
    log4cpp::Category& m_Logger;

    // Settings (framework thread; read by commits and set-ups).
    std::mutex m_ConfigLock;
    VcuDecodeConfig_t m_DecodeConfig;
    VcuDecodeOutputConfig_t m_OutputConfig;
    uint32_t m_InputLogFreq = 0;

    // VideoDecoder settings (the controller's thread).
    bool m_Enabled = false;
    CodecFormat_t m_Format;

    std::atomic<bool> m_DecoderChanged{false};
    std::atomic<bool> m_InputChanged{false};
    std::atomic<bool> m_OutputChanged{false};
    std::atomic<bool> m_StateChanged{false};
    std::atomic<bool> m_VideoChanged{false};

    std::recursive_mutex m_StreamInfoLock;
    VideoStreamInfo_t m_StreamInfo; // under m_StreamInfoLock

    std::mutex m_BitrateLock;
    uint64_t m_InputBitrate = 0; // under m_BitrateLock

    std::mutex m_PipelineLock;
    std::atomic<bool> m_InputRunning{false};
    std::atomic<bool> m_CodecRunning{false};
    // The codec the running codec was set up for (none when the set-up
    // refused it); under m_PipelineLock.
    HcCodec_e m_RunningCodec = HC_CODEC_NONE;
    // Set while StopInput waits for the reader.
    std::atomic<bool> m_InputStopping{false};

    // The engine, present while the codec is set up; the reader's fragments
    // reach it under m_EngineLock.
    std::mutex m_EngineLock;
    std::unique_ptr<VcuDecoder> m_Decoder;
};
