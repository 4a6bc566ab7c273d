#pragma once
// Peer units as the library reports them (three scripted peers), and a
// unit whose node mirrors them: the report, connect requests on the stream
// rows and the rows as a client sees them.

#include "NmosFixture.h"

#include "common/DbAuthUser.h"
#include "trm/DataEngine.h"

#include <map>
#include <string>

namespace NmosTest {

using TRM::COid;
using Device = Nmos::NmosBroadcaster::DeviceInfo_t;
using Stream = Nmos::NmosBroadcaster::StreamInfo_t;
using Report = Nmos::NmosBroadcaster::P2pStatus_t;
using Values = std::map<std::string, std::string>;

inline Stream MakeStream(const std::string& id, int32_t kind, int32_t codec, const std::string& deviceId = "")
{
    Stream s;
    s.id = id;
    s.deviceId = deviceId;
    s.kind = kind;
    s.codec = codec;
    return s;
}

// A transmitter peer "a": JPEG XS video tagged as group 2, H.26x video,
// video of no known codec with and without a group-3 instance, and audio of
// group 1.
inline Device PeerA()
{
    Device d;
    d.ip = "127.0.0.21";
    d.name = "A";
    d.deviceIds = {"a-device"};
    d.port = 8080;
    d.senderCount = 5;
    Stream jxs = MakeStream("10.1", 1, 4);
    jxs.transports.push_back({5004, "239.0.0.1", "01:00:5e:00:00:01"});
    d.senders = {jxs, MakeStream("10.2", 1, 2, "dA"), MakeStream("10.3", 1, 0), MakeStream("10.4", 1, 0),
                 MakeStream("10.5", 2, 0)};
    d.tags["10.1"] = R"({"streamInst": [".2.1.1.1"]})";
    d.tags["10.2"] = R"({"streamMode": ["2"]})";
    d.tags["dA"] = R"({"deviceNmosName": ["NmosA"]})";
    d.tags["10.4"] = R"({"streamInst": [".3.1.1.1"]})";
    d.tags["10.5"] = R"({"streamInst": [".1.1.2.1"]})";
    return d;
}

// A peer "b" with senders and receivers: shown as a transmitter.
inline Device PeerB()
{
    Device d;
    d.ip = "127.0.0.22";
    d.name = "B";
    d.senderCount = 1;
    d.receiverCount = 1;
    d.senders = {MakeStream("20.1", 1, 4)};
    d.receivers = {MakeStream("20.2", 1, 4)};
    return d;
}

// A receiver peer "c" with two JPEG XS receivers.
inline Device PeerC()
{
    Device d;
    d.ip = "127.0.0.23";
    d.name = "C";
    d.receiverCount = 2;
    d.receivers = {MakeStream("30.1", 1, 4), MakeStream("30.2", 1, 4)};
    return d;
}

inline Lines Requests(const Lines& lines)
{
    Lines out;
    for (const auto& l : lines)
        if (l.find("onnectToPeer") != std::string::npos)
            out.push_back(l);
    return out;
}

class NmosPeerFixture : public NmosFixture {
protected:
    void Unit(unsigned mode, const std::string& lastConnect = "")
    {
        MakeUnit(mode);
        MakeStreamRows(mode == 2);
        for (uint32_t g = 1; g <= 2 && mode == 2; ++g)
            server->Group("VideoEncode", COid(g), {{"videoencodeOutputFormat", "42"}, {"videoencodeCodec", "1"}});
        Set("nmosStartup", "1");
        if (!lastConnect.empty())
            Var("nmosLastConnectId", lastConnect);
        BuildAndStart();
        Drain();
    }
    Lines Deliver(const std::map<std::string, Device>& devices)
    {
        Report report;
        report.devices = devices;
        node->GetConfigurator().ReportP2pUpdate(report);
        return Requests(Drain());
    }
    // The library's reports of what the requests changed are queued while
    // the worker makes them, which may be after the first drain's marker:
    // the second drain takes them too.
    Lines Connect(const std::string& inst, const std::string& value)
    {
        EXPECT_TRUE(Txn("nmosdevicestreamConnect", value, COid(inst)).IsSuccess());
        Lines lines = Drain();
        for (auto& l : Drain())
            lines.push_back(std::move(l));
        return Requests(lines);
    }
    // Every row of a list: instance text to its non-empty values.
    std::map<std::string, Values> Rows(const std::string& list)
    {
        const TRM::CParam all = server->Engine()
                                    .GetObjectVars(DB_AUTH_USER, TRM::CParam::StringArray({list}), COid(0), false)
                                    .GetValue()[list];
        std::map<std::string, Values> rows;
        for (const std::string& inst : all.GetMemberNames()) {
            if (inst == ".0") // the unit itself
                continue;
            Values& row = rows[inst];
            for (const std::string& label : all[inst].GetMemberNames())
                if (!all[inst][label].ToString("").empty())
                    row[label] = all[inst][label].ToString("");
        }
        return rows;
    }
};

} // namespace NmosTest
