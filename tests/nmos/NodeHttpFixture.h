/*
 * Runs a real NMOS library on a free loopback port and gives tests short helpers for talking to it
 * over HTTP. SetUp makes the library and subscribes to its status, Build configures it, adds its
 * resources and starts it, and TearDown undoes the subscription before destroying it. Build reads
 * registryPort and macPrefix, so a test sets them first. The request helpers follow
 * config.httpPort, and Single turns a label into a Connection API path by asking the running node
 * for the id. Callbacks append to vectors guarded by one mutex.
 */
#pragma once
// The fixture of the tests of the NMOS library's HTTP APIs on loopback.

#include "nmos/NmosConfigurator.h"

#include "FreePort.h"
#include "TempRoot.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NmosTest {

using nlohmann::json;
using Nmos::NmosBroadcaster;

// No resource made by Build has this id, so it serves both as a remote sender and as an unknown id
// that must give 404.
const std::string PEER_SENDER = "0123abcd-0001-5fff-8000-00000000ffff";
// The same id as eight 16-bit groups in decimal: 0123 is 291, abcd is 43981, 5fff is 24575 and
// ffff is 65535.
const std::string PEER_SENDER_DOTTED = "291.43981.1.24575.32768.0.0.65535";

inline Nmos::ConnectionConfig_t Leg(const char* address, uint16_t port, uint8_t payload, uint16_t source,
                                    bool enable = true)
{
    Nmos::ConnectionConfig_t c;
    c.payloadType = payload;
    c.sourcePort = source;
    c.address = ZQ::CIpAddress(address);
    c.port = port;
    c.enable = enable;
    return c;
}

// Works on any record with two connections and two interface names. The second leg takes the next
// port up, so 5100 gives 5100 and 5101.
template <typename R>
inline void Legs(R& r, uint8_t payload, const char* a1, const char* a2, uint16_t port)
{
    r.connection[0] = Leg(a1, port, payload, 8000);
    r.connection[1] = Leg(a2, uint16_t(port + 1), payload, 8001);
    r.interfaceName[0] = "eth0";
    r.interfaceName[1] = "eth1";
}

// A library with the node's configuration, its device and the six senders
// of a transmitter or the six receivers of a receiver, started on a free
// loopback port; resource status reports are collected.
class NodeHttpFixture : public ::testing::Test {
protected:
    // Some tests call this again in a loop, so it replaces whatever library is held. Reports
    // already collected stay in the vector.
    void SetUp() override
    {
        lib.reset(new Nmos::NmosConfigurator());
        lib->SubscribeInfo(Nmos::NmosConfigurator::InfoFunctor(this, &NodeHttpFixture::OnInfo));
    }
    void TearDown() override
    {
        // A test may have called TearDown itself, and the framework then calls it once more with
        // no library left.
        if (!lib)
            return;
        lib->UnsubscribeInfo(Nmos::NmosConfigurator::InfoFunctor(this, &NodeHttpFixture::OnInfo));
        lib.reset();
    }

    void OnInfo(const NmosBroadcaster::ResourceStatus_t& s)
    {
        std::lock_guard<std::mutex> g(lock);
        reports.push_back(s);
    }
    // Returns a copy, so a test can index and compare it without holding the lock while new
    // reports arrive.
    std::vector<NmosBroadcaster::ResourceStatus_t> Reports()
    {
        std::lock_guard<std::mutex> g(lock);
        return reports;
    }

    Nmos::GeneralConfig_t Config()
    {
        Nmos::GeneralConfig_t c;
        c.hostName = c.nodeName = "T-QRX-7-123";
        c.httpPort = uint16_t(TestSupport::FreePort());
        c.ptpDomain = 127;
        for (int i = 0; i < 2; ++i)
            c.nics.push_back({"eth" + std::to_string(i), "eth" + std::to_string(i),
                              ZQ::CMacAddress(macPrefix + std::to_string(i)),
                              ZQ::CIpAddress("192.0.2." + std::to_string(10 + i))});
        c.clocks = {{"clk0", 1}, {"clk1", 0}};
        if (registryPort) {
            c.registrationMode = 1;
            c.registryAddress = "127.0.0.1";
            c.registryPort = uint16_t(registryPort);
        }
        return c;
    }

    void Build(bool tx)
    {
        // Kept in the member because the request helpers take the port from it.
        config = Config();
        lib->SetGeneralConfig(config);
        Nmos::Device_t device;
        device.device = "T-QRX-7";
        device.label = "T-QRX-7";
        device.tags = {{"deviceType", {tx ? "TX" : "RX"}}, {"deviceUidCtl", {"0"}}};
        lib->UpdateDevice(Nmos::UPDATE_ADD, device, false);
        for (int g = 1; g <= 2; ++g) {
            const std::string group = "." + std::to_string(g);
            const std::string a1 = "239.1." + std::to_string(g * 10 + 1) + ".1";
            const std::string a2 = "239.1." + std::to_string(g * 10 + 2) + ".1";
            if (tx) {
                Nmos::VideoSender_t v;
                v.device = "T-QRX-7";
                v.label = "Video_sender" + group;
                v.codingType = g == 1 ? 4 : 2;
                v.bitrate = 200000;
                v.tags = {{"streamInst", {".1.1.1.1"}}};
                Legs(v, 112, a1.c_str(), a2.c_str(), uint16_t(5000 + g * 100));
                lib->UpdateVideoSender(Nmos::UPDATE_ADD, v, false, false);
                Nmos::AudioSender_t a;
                a.label = "Audio_sender" + group;
                Legs(a, 97, a1.c_str(), a2.c_str(), uint16_t(5002 + g * 100));
                lib->UpdateAudioSender(Nmos::UPDATE_ADD, a, false, false);
                Nmos::AncSender_t d;
                d.label = "Anc_sender" + group;
                Legs(d, 98, a1.c_str(), a2.c_str(), uint16_t(5004 + g * 100));
                lib->UpdateAncSender(Nmos::UPDATE_ADD, d, false);
            } else {
                Nmos::VideoReceiver_t v;
                v.label = "Video_receiver" + group;
                Legs(v, 112, a1.c_str(), a2.c_str(), uint16_t(5000 + g * 100));
                lib->UpdateVideoReceiver(Nmos::UPDATE_ADD, v, false, false);
                Nmos::AudioReceiver_t a;
                a.label = "Audio_receiver" + group;
                Legs(a, 97, a1.c_str(), a2.c_str(), uint16_t(5002 + g * 100));
                lib->UpdateAudioReceiver(Nmos::UPDATE_ADD, a, false, false);
                Nmos::AncReceiver_t d;
                d.label = "Anc_receiver" + group;
                Legs(d, 98, a1.c_str(), a2.c_str(), uint16_t(5004 + g * 100));
                lib->UpdateAncReceiver(Nmos::UPDATE_ADD, d, false);
            }
        }
        lib->SetPtpStatus({true, "00-11-22-ff-fe-33-44-55"});
        // Started last, so the device and all six resources are there from the first request on.
        lib->StartNmos();
    }

    httplib::Result Get(const std::string& path)
    {
        httplib::Client c("127.0.0.1", config.httpPort);
        return c.Get(path.c_str());
    }
    json GetJson(const std::string& path)
    {
        auto r = Get(path);
        // A failed request or another status gives JSON null. Id loops over that as over an empty
        // list.
        if (!r || r->status != 200)
            return nullptr;
        return json::parse(r->body, nullptr, false);
    }
    httplib::Result Patch(const std::string& path, const std::string& body)
    {
        httplib::Client c("127.0.0.1", config.httpPort);
        return c.Patch(path.c_str(), body, "application/json");
    }
    // The id of the resource labelled so in a Node API list.
    std::string Id(const std::string& list, const std::string& label)
    {
        for (const auto& item : GetJson("/x-nmos/node/v1.3/" + list + "/"))
            if (item["label"] == label)
                return item["id"];
        return "";
    }
    // Sends a request to find the id, so the library must be running. The path ends in a slash for
    // callers to append staged or active.
    std::string Single(const std::string& kind, const std::string& label)
    {
        return "/x-nmos/connection/v1.1/single/" + kind + "/" + Id(kind, label) + "/";
    }

    // An owning pointer, so a test can move a running library out and build a second one beside
    // it.
    std::unique_ptr<Nmos::NmosConfigurator> lib;
    Nmos::GeneralConfig_t config;
    int registryPort = 0; // registers with a registry on loopback when set
    std::string macPrefix = "02:00:00:00:00:1"; // the node's ids follow its MACs
    std::vector<NmosBroadcaster::P2pStatus_t> peerReports;
    std::vector<std::string> privateCtl;

public: // subscribed by the tests themselves
    // Public because test bodies live in derived classes, which may not form a pointer to a
    // protected member through the fixture's name.
    void OnP2p(const NmosBroadcaster::P2pStatus_t& s)
    {
        std::lock_guard<std::mutex> g(lock);
        peerReports.push_back(s);
    }
    void OnPrivateCtl(const NmosBroadcaster::PrivateCtlStatus_t& s)
    {
        std::lock_guard<std::mutex> g(lock);
        privateCtl.push_back(s.message);
    }
    // Guards reports, peerReports and privateCtl. Tests that read the last two directly must take
    // it themselves.
    std::mutex lock;
    std::vector<NmosBroadcaster::ResourceStatus_t> reports;
    TestSupport::TempRoot root;
};

} // namespace NmosTest
