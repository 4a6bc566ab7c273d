// The gadget builder on the simulated host port and configfs: which imported
// devices become functions, the functions' numbering, removal, and the
// retries of a failed build on a manual schedule.

#include "UsbFixture.h"

#include "LogCapture.h"
#include "simboard/GadgetConfigfs.h"
#include "simboard/V4l2Dev.h"
#include "sys/CommandRunner.h"
#include "usb/GadgetProcessor.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <cerrno>
#include <filesystem>

namespace UsbTest {
namespace {

using namespace SimBoard::UsbCatalogue;
namespace fs = std::filesystem;

const std::string GADGET = "/sys/kernel/config/usb_gadget/korvat_gadget";

// Reads the ids from the USB device descriptor, where each is stored low byte first. The bytes
// 0x6b, 0x1d give 0x6b | 0x1d << 8 = 0x1d6b. The shift works on int, hence the casts back to 16
// bits.
UsbDeviceId_t IdOf(const SimBoard::UsbDeviceSpec& spec)
{
    return {static_cast<uint16_t>(spec.device[8] | spec.device[9] << 8),
            static_cast<uint16_t>(spec.device[10] | spec.device[11] << 8)};
}

// Works on its own copy, so the catalogue's description stays as it was. The low byte goes first:
// 0x0399 is stored as 0x99, 0x03.
SimBoard::UsbDeviceSpec WithProduct(SimBoard::UsbDeviceSpec spec, uint16_t product)
{
    spec.device[10] = static_cast<uint8_t>(product);
    spec.device[11] = static_cast<uint8_t>(product >> 8);
    return spec;
}

// Runs the processor against the simulated port with a clock that moves only when a test moves it,
// so retries need no real waiting. The schedule refers to the clock and the processor to the
// schedule, hence the order of the members: each is destroyed before what it uses.
class GadgetProcessorTest : public UsbFixture {
protected:
    // The members, processor included, are built before this body runs, so any command issued
    // during their construction is dropped from the journal too.
    GadgetProcessorTest() { Sys::CommandRunner::ClearJournal(); }
    void SetUp() override
    {
        UsbFixture::SetUp();
        // The V4L2 model is a single instance shared by all tests. It is reset before and after
        // each one so that no state passes on.
        SimBoard::V4l2Dev::Instance().Reset();
    }
    void TearDown() override
    {
        // The processor goes first, while the port and the models it may still be using are there.
        processor.reset();
        SimBoard::V4l2Dev::Instance().Reset();
        UsbFixture::TearDown();
    }

    // The function directories of the gadget, sorted.
    std::vector<std::string> Functions() const
    {
        std::vector<std::string> names;
        // With an error code, a missing directory yields an empty list instead of an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root.Host(GADGET + "/functions"), ec))
            names.push_back(e.path().filename().string());
        // The file system gives no fixed order. Expected lists must therefore be alphabetical,
        // with "uac1" before "uvc", whatever the numbers at the end of the names.
        std::sort(names.begin(), names.end());
        return names;
    }
    bool GadgetExists() const { return fs::exists(root.Host(GADGET)); }
    // Waits for the n-th build to end (success or failure).
    bool Built(size_t n)
    {
        // Builds finish in the background, so the log tells when one has ended. n counts successes
        // and failures together since the log was last cleared, not since the latest call.
        return TestSupport::WaitFor([&] {
            return log.Count("create gadget success") + log.Count("create gadget failure") >= n;
        });
    }
    // Module unloads of the first gadget module, one per reset.
    size_t Resets() const
    {
        // A reset unloads several modules. Taking the first unload seen as the marker counts each
        // reset once: unloads A, B, C, A, B, C give 2.
        std::string first;
        size_t n = 0;
        for (const auto& argv : Sys::CommandRunner::Journal()) {
            const std::string text = Sys::CommandRunner::ToText(argv);
            if (text.find("modprobe -r") != 0)
                continue;
            if (first.empty())
                first = text;
            n += text == first;
        }
        return n;
    }

    SimBoard::GadgetConfigfs configfs;
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::LogCapture log{"qrl.usbgdgtproc", true};
    std::unique_ptr<GadgetProcessor> processor = std::make_unique<GadgetProcessor>(schedule);
};

TEST_F(GadgetProcessorTest, AnEmptyListRemovesTheGadget)
{
    ASSERT_TRUE(Host().Plug("3-1", Keyboard()));
    processor->GetUsbDeviceList({IdOf(Keyboard())});
    ASSERT_TRUE(Built(1));
    EXPECT_TRUE(GadgetExists());
    EXPECT_EQ(std::vector<std::string>{"/dev/hidg0"}, configfs.Nodes());

    // An empty list is the way to ask for removal. It takes effect in the background, hence the
    // wait.
    processor->GetUsbDeviceList({});
    EXPECT_TRUE(TestSupport::WaitFor([&] { return !GadgetExists(); }));
    EXPECT_TRUE(configfs.Nodes().empty());
    // Still the one success of the first list: removing the gadget is not reported as a build.
    EXPECT_EQ(1u, log.Count("create gadget success"));
}

TEST_F(GadgetProcessorTest, WhichDevicesBecomeFunctions)
{
    // Same camera with another product id, so the checks can tell which of the two was taken.
    const SimBoard::UsbDeviceSpec secondCamera = WithProduct(WebcamWithMicrophone(), 0x0399);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, SimBoard::UsbDeviceSpec>> plugged;
        std::vector<UsbDeviceId_t> list;
        size_t hid, uvc, uac;
        std::vector<std::string> functions;
    };
    // hid, uvc and uac count models, while functions lists what is in configfs. Two keyboards of
    // one model thus give hid 1 but two functions, and naming the id twice doubles neither. The
    // number at the end of a name is the order of creation: in the last case video is 0, the
    // keyboard 1 and audio 2.
    const Case cases[] = {
        {"two keyboards of one model",
         {{"3-1", Keyboard()}, {"3-2", Keyboard()}},
         {IdOf(Keyboard()), IdOf(Keyboard())},
         1, 0, 0, {"hid.1d6b_0201_0", "hid.1d6b_0201_1"}},
        {"two cameras, the first only",
         {{"3-1", WebcamWithMicrophone()}, {"3-2", secondCamera}},
         {IdOf(WebcamWithMicrophone()), IdOf(secondCamera)},
         0, 1, 1, {"uac1.1d6b_0301_1", "uvc.1d6b_0301_0"}},
        {"keyboard and webcam with microphone",
         {{"3-1", Keyboard()}, {"3-2", WebcamWithMicrophone()}},
         {IdOf(WebcamWithMicrophone()), IdOf(Keyboard())},
         1, 1, 1, {"hid.1d6b_0201_1", "uac1.1d6b_0301_2", "uvc.1d6b_0301_0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Empty();
        // A success line left from the previous case would satisfy Built(1) before the new build
        // has ended.
        log.Clear();
        for (const auto& p : c.plugged)
            ASSERT_TRUE(Host().Plug(p.first, p.second));
        processor->GetUsbDeviceList(c.list);
        ASSERT_TRUE(Built(1));
        EXPECT_EQ(c.hid, processor->HidDevices().size());
        EXPECT_EQ(c.uvc, processor->UvcDevices().size());
        EXPECT_EQ(c.uac, processor->UacDevices().size());
        // front() may be called only on a list that is not empty, and the first case has no
        // camera.
        if (c.uvc) {
            EXPECT_EQ(c.list.front(), processor->UvcDevices().front());
        }
        if (c.uac) {
            EXPECT_EQ(c.list.front(), processor->UacDevices().front());
        }
        EXPECT_EQ(1u, log.Count("create gadget success"));
        EXPECT_EQ(c.functions, Functions());
        processor->GetUsbDeviceList({});
        // The next case must not start while the old gadget is still there, or its own wait for
        // removal could not be told from this one.
        ASSERT_TRUE(TestSupport::WaitFor([&] { return !GadgetExists(); }));
    }
}

TEST_F(GadgetProcessorTest, AFailedBuildIsRetriedFourTimesThenLeftAlone)
{
    ASSERT_TRUE(Host().Plug("3-1", Keyboard()));
    // A count of -1 makes every attempt to create the directory fail, where a positive count fails
    // only that many.
    configfs.FailMaking(GADGET, EIO, -1);
    processor->GetUsbDeviceList({IdOf(Keyboard())});
    // Each failure raises the count, resets the modules once and leaves exactly one retry waiting.
    for (unsigned n = 1; n <= GadgetProcessor::FAILURE_RETRY_LIMIT; ++n) {
        ASSERT_TRUE(Built(n));
        EXPECT_EQ(n, processor->FailureCount());
        EXPECT_EQ(n, Resets());
        ASSERT_EQ(1u, schedule.Pending());
        // Stops one millisecond short to show that the retry is not early. The next millisecond
        // makes it due, and running it starts the build that the next round waits for.
        clock.Advance(GadgetProcessor::RETRY_DELAY_MS - 1);
        EXPECT_EQ(0u, schedule.RunDue());
        clock.Advance(1);
        EXPECT_EQ(1u, schedule.RunDue());
    }
    // This is the fifth build, the last retry. It fails as well, but the count stays at the limit,
    // with no further reset and no new retry.
    ASSERT_TRUE(Built(GadgetProcessor::FAILURE_RETRY_LIMIT + 1));
    EXPECT_EQ(GadgetProcessor::FAILURE_RETRY_LIMIT, processor->FailureCount());
    EXPECT_EQ(GadgetProcessor::FAILURE_RETRY_LIMIT, Resets());
    EXPECT_EQ(0u, schedule.Pending());
    // The fourth and the fifth failure both report 4, because the count no longer rises.
    EXPECT_EQ(2u, log.Count("create gadget failure 4 times"));
    // One first attempt and four retries.
    EXPECT_EQ(5, configfs.FailedMakes());
    EXPECT_FALSE(GadgetExists());
}

TEST_F(GadgetProcessorTest, ANewListDuringTheDelayCancelsTheRetry)
{
    ASSERT_TRUE(Host().Plug("3-1", Keyboard()));
    // Enough to fail the first two builds, one for each of the first two lists.
    configfs.FailMaking(GADGET, EIO, 2);
    processor->GetUsbDeviceList({IdOf(Keyboard())});
    ASSERT_TRUE(Built(1));
    ASSERT_EQ(1u, schedule.Pending());
    EXPECT_EQ(1u, processor->FailureCount());

    processor->GetUsbDeviceList({IdOf(Keyboard())});
    // The clock is not moved in this test, so the waiting retry can disappear only by being
    // cancelled. The failure count starts again as well, giving the new list its full number of
    // retries.
    EXPECT_EQ(0u, schedule.Pending());
    EXPECT_EQ(0u, processor->FailureCount());
    ASSERT_TRUE(Built(2));
    // The second failure in a row counts as 1, not 2, since the new list began from 0.
    EXPECT_EQ(1u, processor->FailureCount());
    configfs.FailMaking(GADGET, 0, 0);
    processor->GetUsbDeviceList({IdOf(Keyboard())});
    // Waits for the success line itself. Built(3) would also accept another failure.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Contains("create gadget success"); }));
    EXPECT_EQ(0u, processor->FailureCount());
    EXPECT_EQ(0u, schedule.Pending());
    EXPECT_TRUE(GadgetExists());
}

} // namespace
} // namespace UsbTest
