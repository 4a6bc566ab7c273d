#pragma once
// The SDP files of the transmitter's IPMX streams of IP group 1: a text
// model kept current from the group-1 rows of the list "IpmxOutput", the
// encoder's output format, the HDMI input colorimetry, `hdrStatus` and the
// network adapters, written on every change of `sdpoutputSdpGenerate` as a
// video file (JPEG XS, ST 2110-22) and an audio file (L24, ST 2110-30) into
// "/rfs/active/sdp/", each with a ".txt" twin, and published under "/sdp/"
// in the group `SdpOutput` ".0".
//
// The file names carry the host name only when it is a valid host name
// (RFC 1123); otherwise they are "video_quorlin.sdp" and "audio_quorlin.sdp".
// A file describes exactly the streams that are sent: paths whose row is on
// (`ipmxoutputState` 1) and has a destination, each once. The four files
// are written beside their places first and then renamed over them
// together, so a reader sees the old or the new file whole and never a new
// video file beside an old audio file; the status is "1" only when all four
// were replaced, else "2" with the old four kept.
//
// Threads: no thread and no task of its own. HandleEvent and HandleTrmEvent
// run on the engine's thread; the model, the configuration and the file
// base name sit under one mutex, so a change delivered while the
// constructor still reads the rows waits for it.

#include "common/MediaTypes.h"
#include "dlv/Sdp.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/IpAddress.h"
#include "zq/MacAddress.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace ZQ { class CSchedule; }
namespace log4cpp { class Category; }

class SdpController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static const char* const NONE_HOST_NAME;    // "(none)"
    static const char* const DEFAULT_FILE_NAME; // "quorlin.sdp"
    static const char* const SDP_DIR;           // "/rfs/active/sdp/"
    static const char* const URL_PREFIX;        // "/sdp/"

    // One row of "IpmxOutput" as the generator knows it.
    struct PathConfig_t {
        bool enabled = false; // read, and its `ipmxoutputState` is 1 (on)
        ZQ::CIpAddress destination;
        uint16_t destinationPort = 0;
        NetworkConnector_e connector = NETWORK_CONNECTOR_NONE;
        ZQ::CIpAddress source;
        ZQ::CMacAddress sourceMac;
    };
    // One stream: its rows of paths 1 and 2.
    struct StreamConfig_t {
        uint32_t stream = 0; // the last digit of its rows' instance
        PathConfig_t path1;
        PathConfig_t path2;
    };
    struct Config_t {
        PathConfig_t videoPath1;
        PathConfig_t videoPath2;
        std::vector<StreamConfig_t> audio; // one entry per audio stream read at start
    };
    // Which field of a path a row variable sets.
    enum SdpIpmxSetType_e : int {
        SDP_IPMX_SET_DESTINATION = 0,
        SDP_IPMX_SET_DESTINATION_PORT = 1,
        SDP_IPMX_SET_STATE = 2,
        SDP_IPMX_SET_CONNECTOR = 3,
    };

    SdpController(TRM::CTrmServer& server, ZQ::CSchedule& schedule);
    ~SdpController() override;
    SdpController(const SdpController&) = delete;
    SdpController& operator=(const SdpController&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    // Event 7: rebuilds the model when something it depends on changed.
    void HandleTrmEvent(TrmEvent_e event) override;

    // A copy of the current model and of the configuration.
    Dlv::Sdp GetModel() const;
    Config_t GetConfig() const;
    std::string GetFileBaseName() const;

    // A copy of text with insertion put before every occurrence of anchor.
    static std::string InsertField(const std::string& text, const std::string& anchor, const std::string& insertion);
    // The video text as written: "jxsv" in the RTP maps and the ST 2110-22
    // media-type version in the format parameters, nothing else changed.
    static std::string ToJpegXs(const std::string& video);
    // A host name of RFC 1123: dot-separated labels of letters, digits and
    // '-' (1-63 characters, neither beginning nor ending with '-'), at most
    // 253 characters.
    static bool IsValidHostName(const std::string& name);
    // Colorimetry code of the ST 2110-20 list for the HDMI colorimetry.
    static Dlv::Sdp::Colorimetry_e GetTranslatedColorimetry(Colorimetry_e colorimetry);
    static bool Translate(Enable_e value) { return value == ENABLE_ON; }
    bool GetRefClockSource() const { return true; }
    void SetAudioChannelCount(size_t index, Dlv::Sdp::AudioChannelCount_e count);

private:
    void CreateDataGroup();
    void Follow(bool follow);
    void InitSdp();
    void InitStreamInfo();
    void InitSessionInfo();
    void SetFileBaseName();
    void GetPathConfig(PathConfig_t& path, const TRM::COid& row) const;
    void SetSourceIp(PathConfig_t& path, const TRM::COid& adapterRow) const;
    void HandleAdapter(const TRM::COid& adapterRow);
    void HandleIpmxOutput(const TRM::COid& row, const std::string& value, SdpIpmxSetType_e type);
    void Rebuild();
    bool GenerateFile();

    TRM::COid GetNetworkConnectNicOid(NetworkConnector_e connector) const;
    std::string GetRefClock(const PathConfig_t& path) const;
    void SetVideoInfo(const PathConfig_t& path, Dlv::Sdp& model, unsigned long index) const;
    void SetAudioInfo(const PathConfig_t& path, Dlv::Sdp& model, unsigned long index,
                      Dlv::Sdp::AudioChannelCount_e count, bool path1Enabled) const;
    void ConfigureVideoPaths(Dlv::Sdp& model) const;
    // The path's row is on and has a destination.
    static bool IsSent(const PathConfig_t& path);
    StreamConfig_t* AudioStream(uint32_t stream);
    void ConfigureAudioPaths(Dlv::Sdp& model) const;

    std::string ReadText(const std::string& label, const TRM::COid& inst) const;
    uint32_t ReadNumber(const std::string& label, const TRM::COid& inst) const;
    void Write(const std::string& label, const std::string& value);

    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    log4cpp::Category& m_Logger;

    mutable std::mutex m_Lock; // everything below but m_Changed
    std::string m_FileBaseName;
    Dlv::Sdp m_Sdp;
    Dlv::Sdp::SessionInfo_t m_SessionInfo;
    Config_t m_Config;
    std::vector<Dlv::Sdp::AudioChannelCount_e> m_AudioChannelCounts;
    std::atomic<bool> m_Changed{false};
};
