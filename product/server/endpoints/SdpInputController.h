#pragma once
// Points the receive streams of IP group 1 at a sender described by an SDP
// file: a client uploads the file into the row "VideoSdp" or "AudioSdp" of
// the list "Upload"; the controller parses it and writes the destination
// and port of each video (or audio) description into `ipmxinputIpAddress`
// and `ipmxinputPort` of the group-1 input rows (path 1 for the first
// description of the kind, path 2 for the second), which the IPMX input
// applies. `uploadFileStatus` tells the outcome: 1 when a row was written,
// 3 without a path, 5 when the file is no file of the upload directory or
// cannot be opened, 4 when it is larger than MAX_FILE_SIZE or holds no
// usable description of the kind. A description whose destination is no
// dotted IPv4 address or whose port is not 1-65535 is left out. The
// uploaded file is deleted afterwards.
//
// Threads: HandleEvent runs on the engine's thread; no state changes after
// construction.

#include "dlv/Sdp.h"
#include "trm/Handler.h"
#include "trm/Oid.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class SdpInputController : public TRM::IManagedEventSink {
public:
    static constexpr long MAX_FILE_SIZE = 4096;

    explicit SdpInputController(TRM::CTrmServer& server);
    ~SdpInputController() override;
    SdpInputController(const SdpInputController&) = delete;
    SdpInputController& operator=(const SdpInputController&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    const TRM::COid& GetVideoRow() const { return m_VideoRow; }
    const TRM::COid& GetAudioRow() const { return m_AudioRow; }

private:
    // The outcome of one upload, as `uploadFileStatus`.
    uint32_t ParseSdpFile(const std::string& path, Dlv::Sdp& model);
    uint32_t ApplyVideoInfo(const std::string& path);
    uint32_t ApplyAudioInfo(const std::string& path);
    uint32_t ApplyInfo(const std::string& path, uint32_t type);
    // Writes the usable records of the kind into the rows of path 1 and 2
    // (".1.p.type.1"); the number written.
    template <typename Info>
    unsigned ApplyRecords(const std::vector<Info>& records, uint32_t type);

    TRM::CServerDataEngine& m_DataEngine;
    const TRM::COid m_VideoRow;
    const TRM::COid m_AudioRow;
    log4cpp::Category& m_Logger;
};
