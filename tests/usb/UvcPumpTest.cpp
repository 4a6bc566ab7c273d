// The frame pump between the camera's capture node and the gadget's output
// node on the simulated board, stepped by hand and run by the function's
// thread: buffers circulating without copies, failure limits, and what stops
// a running stream.

#include "UvcFixture.h"

#include "endpoints/UsbConnectStatus.h"
#include "v4l2/v4l2_backend.h"

#include <fcntl.h>

#include <functional>

namespace UsbTest {
namespace {

constexpr uint32_t MJPEG_FRAME_BYTES = 640 * 480 * 2 / 4; // what the simulated camera fills

class UvcPumpTest : public UvcRig {
protected:
    void TearDown() override
    {
        g_usbConnectStatus = true;
        UvcRig::TearDown();
    }
    // Waits until the camera has filled a buffer.
    void WaitForFrame()
    {
        const int fd = V4l2Backend::Open(capture.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(1, V4l2Backend::Poll(&p, 1, 5000));
        V4l2Backend::Close(fd);
    }
    size_t SentCount() { return V4l2().Sent(output).size(); }
    // The host switches the stream on; frames reach it.
    void HostStartsTheStream()
    {
        const size_t before = SentCount();
        ASSERT_TRUE(function->EnableStream());
        ASSERT_TRUE(V4l2().QueueEvent(output, UVC_EVENT_STREAMON));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return SentCount() >= before + 3; }));
    }
    bool Stopped() { return !V4l2().Streaming(output) && !V4l2().Streaming(capture); }
};

TEST_F(UvcPumpTest, TenBuffersCirculateWithOneKeptOnEachSide)
{
    ASSERT_EQ(0, Stream().StartStreaming());
    EXPECT_EQ(10, Stream().CaptureQueued());
    EXPECT_TRUE(V4l2().Streaming(capture));
    EXPECT_FALSE(V4l2().Streaming(output)); // switched on by the first buffer queued there

    for (int i = 0; i < 9; ++i) {
        WaitForFrame();
        Stream().ProcessSrcVideo();
        EXPECT_TRUE(V4l2().Streaming(output));
    }
    EXPECT_EQ(1, Stream().CaptureQueued());
    EXPECT_EQ(9, Stream().OutputQueued());
    Stream().ProcessSrcVideo(); // the last buffer stays with the camera
    EXPECT_EQ(1, Stream().CaptureQueued());

    // The gadget sends straight from the camera's mapped buffers.
    const auto sent = V4l2().Sent(output);
    ASSERT_EQ(9u, sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(i, sent[i].index);
        EXPECT_EQ(reinterpret_cast<unsigned long>(Stream().Buffers().at(sent[i].index)->start), sent[i].userptr);
        EXPECT_EQ(i, sent[i].sequence); // read at that address as the gadget sent it
        EXPECT_EQ(MJPEG_FRAME_BYTES, sent[i].bytesused);
    }

    for (int i = 0; i < 9; ++i)
        Stream().ProcessSinkVideo();
    EXPECT_EQ(9, Stream().CaptureQueued()); // the last sent buffer stays with the gadget
    EXPECT_EQ(1, Stream().OutputQueued());

    // The returned buffers are filled and sent again.
    for (int i = 0; i < 8; ++i) {
        WaitForFrame();
        Stream().ProcessSrcVideo();
    }
    const auto again = V4l2().Sent(output);
    ASSERT_EQ(17u, again.size());
    EXPECT_EQ(16u, again.back().sequence);

    Stream().StopStreaming();
    EXPECT_TRUE(Stopped());
    EXPECT_FALSE(Stream().IsStreamRunning());
    EXPECT_EQ(0, Stream().UninitBuffers()); // idle: nothing to release
    Stream().StopStreaming();               // idle: nothing to do
}

TEST_F(UvcPumpTest, FewerGadgetBuffersMakeEnqueuesFailAndCount)
{
    V4l2().SetBufferLimit(output, 4);
    TestSupport::LogCapture log("qrl.usbuvcstream");
    ASSERT_EQ(0, Stream().StartStreaming());
    for (int i = 0; i < 9; ++i) {
        WaitForFrame();
        Stream().ProcessSrcVideo();
    }
    EXPECT_EQ(4, Stream().OutputQueued());
    EXPECT_EQ(1, Stream().CaptureQueued()); // the refused buffers are not given back
    EXPECT_EQ(5u, log.Count("Enque buffer to output device error"));
    EXPECT_FALSE(Stream().IsStreamFailure());
}

TEST_F(UvcPumpTest, TheEleventhFailureInARowRaisesTheFailureFlag)
{
    TestSupport::LogCapture log("qrl.usbuvcstream");
    // Capture dequeues; a success first sets both counts (one per process) to 0.
    ASSERT_EQ(0, Stream().StartStreaming());
    WaitForFrame();
    Stream().ProcessSrcVideo();
    V4l2().FailIoctl(capture, VIDIOC_DQBUF, EIO, 11);
    for (int i = 0; i < 10; ++i)
        Stream().ProcessSrcVideo();
    EXPECT_FALSE(Stream().IsStreamFailure());
    Stream().ProcessSrcVideo();
    EXPECT_TRUE(Stream().IsStreamFailure());
    EXPECT_EQ(1u, log.Count("Capture stream failure for deque buffer"));
    EXPECT_TRUE(Stream().IsStreamRunning()); // the owner stops it

    // Output enqueues; the count goes on across a restart.
    Stream().StopStreaming();
    ASSERT_EQ(0, Stream().StartStreaming());
    EXPECT_FALSE(Stream().IsStreamFailure());
    V4l2().FailIoctl(output, VIDIOC_QBUF, EIO, -1);
    for (int i = 0; i < 8; ++i) {
        WaitForFrame();
        Stream().ProcessSrcVideo();
    }
    Stream().StopStreaming();
    ASSERT_EQ(0, Stream().StartStreaming());
    for (int i = 0; i < 2; ++i) {
        WaitForFrame();
        Stream().ProcessSrcVideo();
    }
    EXPECT_FALSE(Stream().IsStreamFailure());
    WaitForFrame();
    Stream().ProcessSrcVideo();
    EXPECT_TRUE(Stream().IsStreamFailure());
    EXPECT_EQ(1u, log.Count("Capture stream failure for enque buffer"));
    EXPECT_EQ(11u, log.Count("Enque buffer to output device error"));
}

TEST_F(UvcPumpTest, TheThreadFollowsTheHostsStreamRequests)
{
    HostStartsTheStream();
    // More frames than buffers: the sent ones come back to the camera.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return SentCount() >= 15; }));
    const auto sent = V4l2().Sent(output);
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_EQ(sent[i - 1].sequence + 1, sent[i].sequence);

    ASSERT_TRUE(V4l2().QueueEvent(output, UVC_EVENT_STREAMOFF));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Stopped(); }));
    const size_t before = SentCount();
    ASSERT_TRUE(V4l2().QueueEvent(output, UVC_EVENT_STREAMON));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return SentCount() >= before + 3; }));
    ASSERT_TRUE(V4l2().QueueEvent(output, UVC_EVENT_DISCONNECT));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Stopped(); }));

    ASSERT_TRUE(V4l2().QueueEvent(output, UVC_EVENT_STREAMON));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return V4l2().Streaming(output); }));
    // Disabling while frames flow: the thread's pass ends before the stream stops.
    EXPECT_TRUE(function->DisableStream());
    EXPECT_TRUE(Stopped());
    EXPECT_TRUE(function->Uninitialize());
    EXPECT_TRUE(V4l2().Subscriptions(output).empty());
}

TEST_F(UvcPumpTest, FailedWaitsStopTheStreamOnTheFourthInARow)
{
    TestSupport::LogCapture log("qrl.usbuvcfunction");
    HostStartsTheStream();
    for (size_t round = 1; round <= 2; ++round) {
        V4l2().FailPolls(ENOMEM, 3);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Count("select error ret -1") == 3 * round; }));
        // A successful wait in between resets the count.
        const size_t before = SentCount();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return SentCount() >= before + 2; }));
        EXPECT_TRUE(V4l2().Streaming(capture));
    }
    EXPECT_FALSE(log.Contains("Unrecoverable failure"));
    V4l2().FailPolls(ENOMEM, 4);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Contains("Unrecoverable failure"); }));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Stopped(); }));
    EXPECT_EQ(1u, log.Count("Unrecoverable failure"));
}

TEST_F(UvcPumpTest, WhatStopsARunningStream)
{
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* category;
        const char* line;
    };
    const Case cases[] = {
        {"the pump's failure flag",
         [this] { V4l2().FailIoctl(capture, VIDIOC_DQBUF, EIO, -1); }, "qrl.usbuvcstream",
         "Capture stream failure for deque buffer"},
        {"the USB cable pulled", [] { g_usbConnectStatus = false; }, "qrl.usbuvcfunction",
         "usb cable disconnection detected, stop the uvc stream"},
        {"the camera gone", [] { Host().Unplug(CAMERA_BUS); }, "qrl.usbuvcfunction",
         "capture uvc device state invalid"},
    };
    // One after the other on the same function; the camera goes last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        V4l2().FailIoctl(capture, VIDIOC_DQBUF, 0, 0);
        g_usbConnectStatus = true;
        TestSupport::LogCapture log(c.category, true);
        HostStartsTheStream();
        c.act();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Contains(c.line); }));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return !V4l2().Streaming(output); }));
        EXPECT_FALSE(V4l2().Streaming(capture));
        function->DisableStream();
    }
}

TEST_F(UvcPumpTest, CaptureNodesAndGoneNodes)
{
    EXPECT_TRUE(UvcV4l2Ops::IsCaptureVideoDevice("/dev/video0"));
    EXPECT_FALSE(UvcV4l2Ops::IsCaptureVideoDevice("/dev/video1")); // the camera's metadata node
    EXPECT_FALSE(UvcV4l2Ops::IsCaptureVideoDevice(output));
    EXPECT_FALSE(UvcV4l2Ops::IsCaptureVideoDevice("/dev/video9"));

    const int fd = UvcV4l2Ops::OpenCaptureVideoDevice(capture);
    ASSERT_GE(fd, 0);
    struct Case {
        int error;
        bool present;
    };
    for (const Case& c : {Case{0, true}, Case{EIO, false}, Case{ENODEV, false}, Case{EINVAL, true},
                          Case{EBUSY, true}, Case{ENOTTY, true}}) {
        if (c.error)
            V4l2().FailIoctl(capture, VIDIOC_QUERYCAP, c.error);
        EXPECT_EQ(c.present, UvcV4l2Ops::CheckUvcDevice(fd)) << c.error;
    }
    TestSupport::LogCapture log("qrl.usbuvcv4l2ops");
    EXPECT_EQ(-1, UvcV4l2Ops::OpenOutputVideoDevice(capture));
    EXPECT_TRUE(log.Contains(capture + " can't output"));
    EXPECT_EQ(-1, UvcV4l2Ops::OpenCaptureVideoDevice(output));
    EXPECT_TRUE(log.Contains(output + " can't capture"));
    // A frame rate with a zero part is not set.
    EXPECT_EQ(-EINVAL, UvcV4l2Ops::SetFrameRate(fd, v4l2_fract{10000000, 0}));
    EXPECT_TRUE(V4l2().ParmsSet(capture).empty());
    EXPECT_EQ(0, UvcV4l2Ops::SetFrameRate(fd, v4l2_fract{10000000, 666666}));
    EXPECT_EQ(1u, V4l2().ParmsSet(capture).size());
    EXPECT_EQ("MJPG", UvcV4l2Ops::GetFourCCStr(V4L2_PIX_FMT_MJPEG));
    EXPECT_EQ(-EINVAL, UvcV4l2Ops::SetControl(fd, 1, V4L2_CID_CONTRAST));
    Host().Unplug(CAMERA_BUS);
    EXPECT_FALSE(UvcV4l2Ops::CheckUvcDevice(fd));
    UvcV4l2Ops::CloseVideoDevice(fd);
}

} // namespace
} // namespace UsbTest
