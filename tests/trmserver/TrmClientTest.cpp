/*
 * Drives CTrmClient against a running listener and against servers that give no answer. A client
 * is made either with a service name, which SetLocalServer points at the fixture's listener, or
 * directly with a host and port. SetLocalServer is static and outlasts a client, so the test that
 * sets it clears it at its end.
 */
#include "ListenerFixture.h"
#include "SilentListener.h"

#include "trm/TrmClient.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

class TrmClientTest : public TrmServerTest::ListenerFixture {
};

TEST_F(TrmClientTest, ChangesAndReadsVariablesThroughTheServiceName)
{
    StartListener();
    TRM::CTrmClient::SetLocalServer(address);
    TRM::CTrmClient client("trm.webservice", 2000);
    EXPECT_TRUE(client.SendOp("trm.server", "unitDarkMode", ".0", "1").IsSuccess());
    EXPECT_EQ(Read("unitDarkMode.0"), "1");
    EXPECT_EQ(client.Get("trm.server", "unitDarkMode.0").GetValue().ToString(""), "1");

    TRM::CRet refused = client.SendOp("trm.server", "unitStatus", ".0", "2");
    EXPECT_FALSE(refused.IsSuccess());
    EXPECT_NE(refused.GetMessage().find("status variable"), std::string::npos);

    const TRM::CRet units = client.List("trm.server", "unit%");
    EXPECT_EQ(units.GetValue()["unitMode"][".0"].ToString(""), "0");

    // The watch must be in place before the other client's transaction, or its change would bring
    // no event.
    ASSERT_TRUE(client.Watch("trm.server", "unitMode.%").IsSuccess());
    TRM::CTrmClient other(address, 2000);
    ASSERT_TRUE(other.SendTxn("x", {{"unitMode", ".0", "2"}, {"unitDarkMode", ".0", "2"}}).IsSuccess());
    TRM::CParam event;
    ASSERT_TRUE(client.WaitEvent(event, 2000));
    EXPECT_EQ(event["label"].ToString(""), "unitMode");
    EXPECT_EQ(event["new"].ToString(""), "2");
    // The transaction changed two variables, but only unitMode matches the watched pattern, so a
    // second event must not come.
    EXPECT_FALSE(client.WaitEvent(event, 100));
    TRM::CTrmClient::SetLocalServer("");
}

TEST_F(TrmClientTest, AnyRequestGetsItsOwnAnswer)
{
    // The client numbers every request itself, whatever the request holds.
    StartListener();
    TRM::CTrmClient client(address, 2000);
    TRM::CParam versions;
    versions["op"] = "versions";
    TRM::CParam ownId = versions;
    ownId["id"] = "mine";
    TRM::CParam read;
    // This id is a plain small number that the client's own numbering could also use, which makes
    // it the likeliest to be confused.
    read["id"] = TRM::CParam(int64_t(1));
    read["op"] = "get";
    read["path"] = "unitMode.0";
    const struct {
        TRM::CParam request;
        bool ok;
        const char* error;
    } cases[] = {
        {versions, true, ""},
        {ownId, true, ""},
        {read, true, ""},
        {TRM::CParam(TRM::CParam::TYPE_OBJECT), false, "no 'op'"},
        {TRM::CParam::StringArray({"get"}), false, "no 'op'"},
    };
    for (const auto& c : cases) {
        const TRM::CRet ret = client.Request(c.request);
        EXPECT_EQ(ret.IsSuccess(), c.ok) << c.request.Serialize();
        // An empty error is found in every message, so for the successful cases only IsSuccess
        // counts.
        EXPECT_NE(ret.GetMessage().find(c.error), std::string::npos) << ret.GetMessage();
    }
    EXPECT_EQ(client.Request(read).GetValue().ToString(""), "0");
}

TEST_F(TrmClientTest, GivesUpOnAServerThatNeverAnswers)
{
    {
        const TestSupport::SilentListener silent;
        // Port 0 would mean that there is no listener to connect to, and the time-out would go
        // untested.
        ASSERT_NE(silent.Port(), 0);
        TRM::CTrmClient client("127.0.0.1:" + std::to_string(silent.Port()), 300);
        const auto start = std::chrono::steady_clock::now();
        const TRM::CRet ret = client.Get("x", "unitMode.0");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(ret.IsSuccess());
        // The client's limit is 300 ms; the wide bound of 5 seconds leaves room for a slow machine
        // and still catches a wait without end.
        EXPECT_LT(took, std::chrono::seconds(5));
    }

    TRM::CTrmClient nobody("trm.server", 300); // no listener in this process
    EXPECT_FALSE(nobody.Get("x", "unitMode.0").IsSuccess());
}

} // namespace
