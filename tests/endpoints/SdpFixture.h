#pragma once
// The SDP generator and the SDP upload on a framework server of their own:
// the network settings with three adapters, the encoder, HDMI input and HDR
// values the generator reads, the stream rows of "IpmxOutput" (IP groups 1
// and 2) and of "IpmxInput" (IP group 1), and the SDP directory below the
// server's root.

#include "endpoints/SdpController.h"
#include "endpoints/SdpInputController.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "UnitServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace EndpointsTest {

// One row of "IpmxOutput": destination, port, connector.
struct SdpOutputRow {
    const char* row;
    const char* destination;
    const char* port;
    const char* connector;
};

// The network settings with the adapters eth0-eth2 (192.0.2.10-12) and the
// SDP directory.
inline void MakeSdpUnit(CoreTest::UnitServer& server, const std::string& host)
{
    TRM::CServerDataEngine& engine = server.Engine();
    server.Group("NetworkSettings", TRM::COid(0), {{"networksettingsHostnameNew", host}});
    engine.CreateList("NetworkAdapter", TRM::COid(0), nullptr);
    for (unsigned i = 0; i < 3; ++i) {
        TRM::CParam row;
        row["networkadapterName"] = "eth" + std::to_string(i);
        row["networkadapterIndex"] = std::to_string(i);
        row["networkadapterMacAddress"] = "02:00:00:00:02:0" + std::to_string(i);
        row["networkadapterIpAddress"] = "192.0.2." + std::to_string(10 + i);
        engine.InsertRow("NetworkAdapter", TRM::COid(0), TRM::COid(i + 1), row);
    }
    std::filesystem::create_directories(server.Root().Host(SdpController::SDP_DIR));
}

// The transmitter's format values (1920x1080p60 4:2:2 10 bits, BT.709, no
// HDR, 150 Mbit/s) and the rows of "IpmxOutput".
inline void MakeSdpTransmitter(CoreTest::UnitServer& server, const std::vector<SdpOutputRow>& rows)
{
    server.Group("VideoEncode", TRM::COid(1),
                 {{"videoencodeOutputFormat", "42"},
                  {"videoencodeOutputTimingStandard", "1"},
                  {"videoencodeOutputChromaFormat", "3"},
                  {"videoencodeOutputColorDepth", "2"},
                  {"videoencodeOutBitrateStatus", "150000999"}});
    server.Group("HdmiInput", TRM::COid(1), {{"hdmiinputVideoColorimetry", "3"}});
    server.Group("Hdr", TRM::COid(0), {{"hdrStatus", "2"}});
    server.Engine().CreateList("IpmxOutput", TRM::COid(1), nullptr);
    server.Engine().CreateList("IpmxOutput", TRM::COid(2), nullptr);
    for (const SdpOutputRow& r : rows) {
        const TRM::COid row(r.row);
        TRM::CParam values;
        values["ipmxoutputDestinationIpAddress"] = r.destination;
        values["ipmxoutputDestinationPort"] = r.port;
        values["ipmxoutputConnector"] = r.connector;
        server.Engine().InsertRow("IpmxOutput", TRM::COid(row.GetDigitL(0)), row, values);
    }
}

// A client's change of sdpoutputSdpGenerate; the generation is done when
// it returns.
inline TRM::CRet GenerateSdp(CoreTest::UnitServer& server)
{
    return server.Txn({TRM::COp("sdpoutputSdpGenerate", TRM::COid(0), "1")});
}

// Hands a file to an upload row ("VideoSdp", ...) as the upload receiver
// does, with processValue as uploadProcessFile, and returns
// uploadFileStatus once the controller is done.
inline std::string HandUpload(CoreTest::UnitServer& server, const std::string& row, const std::string& path,
                              const std::string& processValue = "1")
{
    const TRM::COid inst = TRM::COid::Str2Oid(row);
    const TRM::CParam text(TRM::CParam::TYPE_STRING);
    server.Engine().UpdateVar("uploadFileStatus", inst, "0", false, text, false);
    server.Engine().UpdateVar("uploadFilePath", inst, path, false, text, true);
    server.Engine().UpdateVar("uploadProcessFile", inst, "0", false, text, false);
    TRM::CParam file;
    file["path"] = path;
    file["name"] = path.substr(path.rfind('/') + 1);
    server.Engine().UpdateVar("uploadProcessFile", inst, processValue, false, file, true);
    server.Engine().Flush();
    return server.Read("uploadFileStatus" + inst.OidStr());
}

class SdpFixture : public ::testing::Test {
protected:
    // The unit with its network settings; host is networksettingsHostnameNew.
    void MakeUnit(unsigned unitMode, const std::string& host = "enc-01")
    {
        // One system root at a time: the old one goes first.
        upload.reset();
        generator.reset();
        server.reset();
        server.reset(new CoreTest::UnitServer(unitMode));
        MakeSdpUnit(*server, host);
    }
    void MakeTransmitter(const std::string& host, const std::vector<SdpOutputRow>& rows)
    {
        MakeUnit(2, host);
        MakeSdpTransmitter(*server, rows);
    }
    void BuildGenerator() { generator.reset(new SdpController(server->Server(), schedule)); }

    // The rows of "IpmxInput" of IP group 1 and the upload controller.
    void MakeReceiver()
    {
        MakeUnit(1);
        server->Engine().CreateList("IpmxInput", TRM::COid(0), nullptr);
        for (const char* row : {"1.1.1.1", "1.2.1.1", "1.1.2.1", "1.2.2.1"})
            server->Engine().InsertRow("IpmxInput", TRM::COid(0), TRM::COid(row));
    }
    void BuildUpload() { upload.reset(new SdpInputController(server->Server())); }

    void TearDown() override
    {
        upload.reset();
        generator.reset();
        server.reset();
    }

    TRM::CRet Generate() { return GenerateSdp(*server); }
    void Set(const std::string& label, const std::string& inst, const std::string& value)
    {
        server->Set(label, TRM::COid(inst), value);
    }
    std::string Read(const std::string& path) { return server->Read(path); }
    // A file below the root, "" when it cannot be read.
    std::string File(const std::string& path) const
    {
        std::ifstream in(server->Root().Host(path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& path) const { return std::filesystem::exists(server->Root().Host(path)); }

    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<SdpController> generator;
    std::unique_ptr<SdpInputController> upload;
};

// Group 1: video and audio on both paths (path 2 on eth1), data; group 2
// rows, which the generator leaves alone.
inline std::vector<SdpOutputRow> TwoPathRows()
{
    return {
        {"1.1.1.1", "239.10.1.1", "5004", "1"}, {"1.2.1.1", "239.10.2.1", "5006", "2"},
        {"1.1.2.1", "239.10.1.2", "5008", "1"}, {"1.2.2.1", "239.10.2.2", "5010", "2"},
        {"1.1.3.1", "239.10.1.3", "5012", "1"}, {"2.1.1.1", "239.99.1.1", "6004", "1"},
        {"2.1.2.1", "239.99.1.2", "6006", "1"},
    };
}

} // namespace EndpointsTest
