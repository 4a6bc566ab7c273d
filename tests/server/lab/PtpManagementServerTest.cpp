// The server in a lab's unit namespace, locked to a ptp4l grandmaster,
// answers pmc on a host of its own: the unit's datasets with the clock
// identity of its eth0 MAC, its grandmaster's, its eth0 addresses, error
// statuses for what it does not support, all unicast to pmc.

#include "PmcChecks.h"
#include "PtpLabServer.h"

#include <gtest/gtest.h>

namespace {

using ServerTest::PtpLabServerTest;

TEST_F(PtpLabServerTest, TheServerAnswersManagementAsPmcExpects)
{
    ASSERT_NO_FATAL_FAILURE(StartInLab("rx", "1"));
    StartGrandmaster("gm0", 127, 100);
    ASSERT_TRUE(Within(30000, [&] { return Follows("gm0", 127); })) << Logs();
    TestSupport::ExpectUnitAnswersPmc(lab, dir, "mg0", "gm0");
    ExpectCleanStop();
}

} // namespace
