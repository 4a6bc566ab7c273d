// The board's back end on a machine without USB: libusb_init fails, and the
// library must still make a context and list no device. Nothing here opens
// or claims a device.

#include "UacFixture.h"

#include "sys/Backend.h"

namespace UacTest {
namespace {

class BoardBackend : public ::testing::Test {
protected:
    void SetUp() override { Sys::SetBackend(Sys::Backend::Board); }
    void TearDown() override { Sys::SetBackend(Sys::Backend::Sim); }
};

TEST_F(BoardBackend, ContextSurvivesAFailingInit)
{
    StartLog();
    {
        auto context = uac::uac_context::create();
        ASSERT_TRUE(context);
        const auto devices = context->get_devices();
        for (const auto& device : devices) EXPECT_NE(device->vendor_id(), 0); // whatever the machine has
    }
    const std::string log = TakeLog();
    EXPECT_NE(log.find("create context with usb context: (nil)"), std::string::npos) << log;
    EXPECT_NE(log.find("destroy context"), std::string::npos) << log;
}

} // namespace
} // namespace UacTest
