#pragma once
// What pmc, on a host of its own in a namespace lab, gets from the unit (a
// slave-only clock of domain 127 following the grandmaster on another
// host), asking the whole domain: the grandmaster answers too, so the
// unit's answers are picked by its port identity. On the wire (captured on
// the unit's eth0) each answer goes unicast to pmc's address with TOS 0xB8
// and TTL 1, carries the request's id, and an unsupported GET or SET gets
// NOT_SUPPORTED; nothing in the capture is malformed.

#include "NetnsLab.h"
#include "RealPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace TestSupport {

// A host's clock identity as pmc prints it (020000.fffe.00020a).
inline std::string PmcIdentity(const NetnsLab& lab, const std::string& host)
{
    std::string mac = lab.Mac(host);
    mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
    return mac.substr(0, 6) + ".fffe." + mac.substr(6);
}

inline void ExpectUnitAnswersPmc(NetnsLab& lab, const std::string& dir, const std::string& pmcHost,
                                 const std::string& grandmaster)
{
    const std::string unitPort = PmcIdentity(lab, "unit") + "-1";
    NetnsLab::Capture capture(lab, dir, "udp port 320", "unit", "eth0");
    ASSERT_TRUE(capture.Listening());
    const struct {
        std::string request;
        std::vector<std::string> holds;
        int managementId;
        bool notSupported;
    } cases[] = {
        {"GET DEFAULT_DATA_SET",
         {"MANAGEMENT DEFAULT_DATA_SET", "twoStepFlag             1", "slaveOnly               1",
          "priority1               255", "clockClass              255",
          "clockIdentity           " + PmcIdentity(lab, "unit"), "domainNumber            127"},
         0x2000, false},
        {"GET PORT_DATA_SET", {"portState               SLAVE"}, 0x2004, false},
        {"GET PARENT_DATA_SET",
         {"grandmasterPriority1                  100",
          "grandmasterIdentity                   " + PmcIdentity(lab, grandmaster)},
         0x2002, false},
        {"GET CURRENT_DATA_SET", {"MANAGEMENT CURRENT_DATA_SET", "stepsRemoved     1"}, 0x2001, false},
        {"GET TIME_PROPERTIES_DATA_SET", {"MANAGEMENT TIME_PROPERTIES_DATA_SET"}, 0x2003, false},
        {"GET CLOCK_DESCRIPTION",
         {"clockType             0x8000", "physicalLayerProtocol IEEE 802.3",
          "physicalAddress       " + lab.Mac("unit"), "protocolAddress       1 " + lab.Address("unit"),
          "profileId             68:97:e8:00:01:00"},
         0x0001, false},
        {"GET PRIORITY1", {"priority1 255"}, 0x2005, false},
        {"GET DOMAIN", {"domainNumber 127"}, 0x2007, false},
        {"GET LOG_ANNOUNCE_INTERVAL", {"logAnnounceInterval -2"}, 0x2009, false},
        {"GET ANNOUNCE_RECEIPT_TIMEOUT", {"announceReceiptTimeout 3"}, 0x200a, false},
        {"GET GRANDMASTER_SETTINGS_NP", {"RESPONSE MANAGEMENT_ERROR_STATUS"}, 0xc001, true},
        {"SET PRIORITY2 3", {"RESPONSE MANAGEMENT_ERROR_STATUS"}, 0x2006, true},
        // Last: the grandmaster takes it.
        {"SET PRIORITY1 120", {"RESPONSE MANAGEMENT_ERROR_STATUS"}, 0x2005, true},
    };
    // pmc waits only so long after its last request, and with several
    // requests out it now and then misses some of the unit's later answers
    // although the unit sends each within a millisecond: one request a run.
    const size_t count = sizeof cases / sizeof cases[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::string out;
        ASSERT_EQ(RunPeer(lab.In(pmcHost, {"pmc", "-4", "-i", NetnsLab::Port(pmcHost), "-d", "127", "-b", "0",
                                           c.request}),
                          out),
                  0);
        // The unit's answer: from its line to the next answer.
        const std::string seq = unitPort + " seq 0 RESPONSE";
        const size_t from = out.find(seq);
        ASSERT_NE(from, std::string::npos) << out;
        const size_t next = out.find(" RESPONSE ", from + seq.size());
        const std::string a =
            out.substr(from, next == std::string::npos ? std::string::npos : out.rfind('\n', next) - from);
        for (const std::string& h : c.holds)
            EXPECT_NE(a.find(h), std::string::npos) << h << " in\n" << a;
    }

    // The unit's management frames as tshark decodes them, in order.
    capture.Stop();
    std::string out;
    ASSERT_EQ(RunPeer({"tshark", "-r", capture.File(), "-Y",
                       "ptp.v2.messagetype == 0xd && ip.src == " + lab.Address("unit"), "-T", "fields", "-E",
                       "separator=,", "-e", "ip.dst", "-e", "ip.dsfield", "-e", "ip.ttl", "-e", "ptp.v2.mm.action",
                       "-e", "ptp.v2.mm.managementId", "-e", "ptp.v2.mm.managementErrorId"},
                      out),
              0);
    const std::vector<std::string> answers = PeerLines(out);
    ASSERT_EQ(answers.size(), count) << out;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].request);
        // unicast to pmc with the unit's TOS and TTL, RESPONSE (2), the
        // request's id, NOT_SUPPORTED (6)
        const std::string expected = lab.Address(pmcHost) + ",0xb8,1,2," + std::to_string(cases[i].managementId) +
                                     "," + (cases[i].notSupported ? "6" : "");
        EXPECT_EQ(answers[i], expected);
    }
    ASSERT_EQ(RunPeer({"tshark", "-r", capture.File(), "-Y", "_ws.malformed || _ws.expert.severity == error"}, out),
              0);
    EXPECT_EQ(out, "");
}

} // namespace TestSupport
