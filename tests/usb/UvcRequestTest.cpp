// The host's UVC class requests to the camera function, through the gadget's
// output node: control answers and request error codes, probe and commit,
// brightness, and what is refused with a stall.

#include "UvcFixture.h"

#include <cstring>

namespace UsbTest {
namespace {

constexpr uint8_t CLASS_IN = 0xA1;  // class, interface, device to host
constexpr uint8_t CLASS_OUT = 0x21; // class, interface, host to device
constexpr uint8_t CONTROL_INTERFACE = 0;
constexpr uint8_t STREAMING_INTERFACE = 1;
// The UVC gadget driver halts the control endpoint when an answer has a negative length, so a
// refused request shows up in the tests as this length.
constexpr int32_t STALL = -51;

// Packs the setup fields as UVC lays them out: the selector goes in the high byte of wValue, the
// entity in the high byte of wIndex and the interface in the low one. Selector 2 of entity 2 on
// interface 0 gives 0x0200 in both.
usb_ctrlrequest Request(uint8_t type, uint8_t request, uint8_t selector, uint8_t entity, uint8_t interface,
                        uint16_t length)
{
    usb_ctrlrequest r{};
    r.bRequestType = type;
    r.bRequest = request;
    r.wValue = static_cast<uint16_t>(selector << 8);
    r.wIndex = static_cast<uint16_t>((entity << 8) | interface);
    r.wLength = length;
    return r;
}

// A stall has a negative length and comes out as an empty vector, which is why the stall cases
// compare with {}. The cap of 60 is the size of the data array, so a longer length cannot read
// past it.
std::vector<uint8_t> Bytes(const uvc_request_data& r)
{
    return r.length > 0 ? std::vector<uint8_t>(r.data, r.data + std::min<int32_t>(r.length, 60))
                        : std::vector<uint8_t>();
}

// Builds the data of a probe or commit, with the interval little-endian from offset 4: 333333 is
// 0x051615 and becomes 15 16 05 00. A shorter length cuts fields off, so 3 bytes still carry the
// hint and the format but no frame. The length must be at least 1, as the first byte is written
// unchecked.
std::vector<uint8_t> Probe(uint8_t format, uint8_t frame, uint32_t interval, size_t length = 26)
{
    std::vector<uint8_t> b(length, 0);
    b[0] = 1;
    if (length > 2) b[2] = format;
    if (length > 3) b[3] = frame;
    for (size_t i = 0; i < 4 && 4 + i < length; ++i)
        b[4 + i] = static_cast<uint8_t>(interval >> (8 * i));
    return b;
}

// Copies the whole structure whatever length the answer has, so the length needs its own check
// where it matters.
uvc_streaming_control Control(const uvc_request_data& r)
{
    uvc_streaming_control c{};
    std::memcpy(&c, r.data, sizeof c);
    return c;
}

// The function's thread is not started in the rig, so an event is handled when the test calls
// ProcessSinkEvents and the result can be checked right after it.
class UvcRequestTest : public UvcRig {
protected:
    // The host's request as a setup event; the function's answer.
    uvc_request_data Ask(const usb_ctrlrequest& request)
    {
        // Counting before and after shows that the setup got exactly one answer, so back() is this
        // request's answer and not an older one.
        const size_t before = V4l2().Responses(output).size();
        EXPECT_TRUE(V4l2().Setup(output, request));
        Events().ProcessSinkEvents();
        const auto responses = V4l2().Responses(output);
        EXPECT_EQ(before + 1, responses.size());
        return responses.empty() ? uvc_request_data{} : responses.back();
    }
    // A SET_CUR on the streaming or control interface followed by its data.
    void Set(uint8_t selector, uint8_t entity, uint8_t interface, const std::vector<uint8_t>& data)
    {
        // The data event carries bytes alone. The setup has to be processed first, because it
        // tells the function which control the bytes belong to.
        Ask(Request(CLASS_OUT, UVC_SET_CUR, selector, entity, interface, static_cast<uint16_t>(data.size())));
        EXPECT_TRUE(V4l2().Data(output, data));
        Events().ProcessSinkEvents();
    }
    // Asks as the host does, through entity 0. If the request is stalled, at(0) throws on the
    // empty vector and the test fails instead of reading a missing byte.
    uint8_t ErrorCode() { return Bytes(Ask(Request(CLASS_IN, UVC_GET_CUR, 2, 0, CONTROL_INTERFACE, 1))).at(0); }
};

TEST_F(UvcRequestTest, ControlAnswersAndRequestErrorCodes)
{
    struct Case {
        const char* what;
        uint8_t request;
        uint8_t selector;
        uint8_t entity;
        int32_t length;
        std::vector<uint8_t> data;
        uint8_t errorCode; // what the error-code control tells afterwards
    };
    // The order matters, as the rows share one function: the second row reads the 6 that the first
    // one left. Code 6 follows an entity or selector that is not served, 7 a request that a served
    // control does not support, and a request that is served brings the code back to 0.
    const Case cases[] = {
        {"unknown entity", UVC_GET_CUR, 2, 5, STALL, {}, 6},
        {"error code control", UVC_GET_CUR, 2, 0, 1, {6}, 6},
        {"other interface control", UVC_GET_CUR, 3, 0, STALL, {}, 6},
        {"auto-exposure SET_CUR", UVC_SET_CUR, 2, 1, 1, {1}, 0},
        {"auto-exposure GET_INFO", UVC_GET_INFO, 2, 1, 1, {3}, 0},
        {"auto-exposure GET_CUR", UVC_GET_CUR, 2, 1, 1, {2}, 0},
        {"auto-exposure GET_DEF", UVC_GET_DEF, 2, 1, 1, {2}, 0},
        {"auto-exposure GET_RES", UVC_GET_RES, 2, 1, 1, {2}, 0},
        {"auto-exposure GET_MIN", UVC_GET_MIN, 2, 1, STALL, {}, 7},
        {"camera terminal other selector", UVC_GET_CUR, 3, 1, STALL, {}, 6},
        {"brightness GET_CUR", UVC_GET_CUR, 2, 2, 2, {127, 0}, 0},
        {"brightness GET_MIN", UVC_GET_MIN, 2, 2, 2, {0, 0}, 0},
        {"brightness GET_MAX", UVC_GET_MAX, 2, 2, 2, {255, 0}, 0},
        {"brightness GET_RES", UVC_GET_RES, 2, 2, 2, {1, 0}, 0},
        {"brightness GET_DEF", UVC_GET_DEF, 2, 2, 2, {127, 0}, 0},
        {"brightness GET_INFO", UVC_GET_INFO, 2, 2, 1, {3}, 0},
        {"brightness GET_LEN", UVC_GET_LEN, 2, 2, STALL, {}, 7},
        {"brightness SET_CUR takes the setup's length", UVC_SET_CUR, 2, 2, 2, {0, 0}, 0},
        {"processing unit other selector", UVC_GET_CUR, 3, 2, STALL, {}, 6},
    };
    for (const Case& c : cases) {
        const uint8_t type = c.request == UVC_SET_CUR ? CLASS_OUT : CLASS_IN;
        // wLength is 2 in every row. Answers of 1 byte therefore show that the function sets the
        // length itself, while the brightness SET_CUR takes over the 2.
        const uvc_request_data r = Ask(Request(type, c.request, c.selector, c.entity, CONTROL_INTERFACE, 2));
        EXPECT_EQ(c.length, r.length) << c.what;
        EXPECT_EQ(c.data, Bytes(r)) << c.what;
        EXPECT_EQ(c.errorCode, ErrorCode()) << c.what;
        // Runs after the host has read the code, so it also shows that reading does not clear it.
        EXPECT_EQ(c.errorCode, Events().RequestErrorCode()) << c.what;
    }
}

TEST_F(UvcRequestTest, StreamingAnswers)
{
    // Selector 1 is the probe control and 2 the commit control; 34 is the size of the full
    // structure.
    const auto ask = [&](uint8_t request, uint8_t selector) {
        return Ask(Request(CLASS_IN, request, selector, 0, STREAMING_INTERFACE, 34));
    };
    EXPECT_EQ((std::vector<uint8_t>{34, 0}), Bytes(ask(UVC_GET_LEN, 1)));
    EXPECT_EQ((std::vector<uint8_t>{3}), Bytes(ask(UVC_GET_INFO, 2)));
    EXPECT_EQ(std::vector<uint8_t>(34, 0), Bytes(ask(UVC_GET_RES, 1)));
    EXPECT_EQ(STALL, ask(UVC_GET_CUR, 3).length);

    struct Case {
        uint8_t request;
        uint8_t format, frame;
        uint32_t interval, size;
    };
    // Minimum and maximum go by position in the lists, not by size: GET_MAX gives the last frame
    // of the last format, 320 * 240 * 2 = 153600 bytes, less than the 614400 of GET_MIN. GET_CUR
    // equals GET_DEF because nothing has been set yet.
    for (const Case& c : {Case{UVC_GET_MIN, 1, 1, 333333, 640 * 480 * 2}, Case{UVC_GET_DEF, 1, 1, 333333, 640 * 480 * 2},
                          Case{UVC_GET_MAX, 2, 2, 333333, 320 * 240 * 2}, Case{UVC_GET_CUR, 1, 1, 333333, 640 * 480 * 2}}) {
        const uvc_request_data r = ask(c.request, 1);
        // Has to hold before Control() copies 34 bytes out of the answer.
        ASSERT_EQ(34, r.length);
        const uvc_streaming_control s = Control(r);
        EXPECT_EQ(c.format, s.bFormatIndex) << int(c.request);
        EXPECT_EQ(c.frame, s.bFrameIndex) << int(c.request);
        EXPECT_EQ(c.interval, s.dwFrameInterval) << int(c.request);
        EXPECT_EQ(c.size, s.dwMaxVideoFrameSize) << int(c.request);
        EXPECT_EQ(1, s.bmHint);
        EXPECT_EQ(1024u, s.dwMaxPayloadTransferSize);
        EXPECT_EQ(3, s.bmFramingInfo);
        EXPECT_EQ(1, s.bPreferedVersion);
        EXPECT_EQ(1, s.bMaxVersion);
    }
    // Neither the control nor the streaming interface, and requests that are not class requests.
    EXPECT_EQ(STALL, Ask(Request(CLASS_IN, UVC_GET_CUR, 1, 0, 7, 34)).length);
    // The request type sits in bits 5 and 6: 0x80 & 0x60 is 0 for standard and 0xC1 & 0x60 is 0x40
    // for vendor, where a class request has 0x20.
    EXPECT_EQ(STALL, Ask(Request(0x80, 0x06, 0x01, 0, 0, 18)).length); // standard GET_DESCRIPTOR
    EXPECT_EQ(STALL, Ask(Request(0xC1, 0x01, 0x01, 0, 0, 18)).length); // vendor
}

TEST_F(UvcRequestTest, ProbeChoosesAndCommitAppliesToTheCamera)
{
    // Format index 0: the last format; a frame beyond the list: its last
    // frame; an interval it does not list: its first.
    Set(1, 0, STREAMING_INTERFACE, Probe(0, 9, 123456));
    // The answer is the full structure although the host sent 26 bytes; sizes and framing fields
    // are filled in by the function.
    uvc_streaming_control probe = Control(Ask(Request(CLASS_IN, UVC_GET_CUR, 1, 0, STREAMING_INTERFACE, 34)));
    EXPECT_EQ(2, probe.bFormatIndex);
    EXPECT_EQ(2, probe.bFrameIndex);
    EXPECT_EQ(333333u, probe.dwFrameInterval);
    EXPECT_EQ(320u * 240 * 2, probe.dwMaxVideoFrameSize);
    EXPECT_EQ(1, probe.bmHint);
    EXPECT_EQ(1024u, probe.dwMaxPayloadTransferSize);
    EXPECT_EQ(3, probe.bmFramingInfo);
    EXPECT_EQ(1, probe.bPreferedVersion);
    EXPECT_EQ(1, probe.bMaxVersion);
    // A listed interval is taken; the probe does not touch the camera.
    Set(1, 0, STREAMING_INTERFACE, Probe(2, 1, 666666));
    probe = Control(Ask(Request(CLASS_IN, UVC_GET_CUR, 1, 0, STREAMING_INTERFACE, 34)));
    EXPECT_EQ(666666u, probe.dwFrameInterval);
    EXPECT_EQ(640u * 480 * 2, probe.dwMaxVideoFrameSize);
    // The camera may be set by a commit alone, so after two probes both records must still be
    // empty.
    EXPECT_TRUE(V4l2().FormatsSet(capture).empty());
    EXPECT_TRUE(V4l2().ParmsSet(capture).empty());

    // Sent with 34 bytes, where the probes above had 26: both lengths are accepted.
    Set(2, 0, STREAMING_INTERFACE, Probe(2, 1, 666666, 34));
    const uvc_streaming_control commit = Control(Ask(Request(CLASS_IN, UVC_GET_CUR, 2, 0, STREAMING_INTERFACE, 34)));
    EXPECT_EQ(2, commit.bFormatIndex);
    EXPECT_EQ(666666u, commit.dwFrameInterval);
    auto formats = V4l2().FormatsSet(capture);
    ASSERT_EQ(1u, formats.size());
    EXPECT_EQ(static_cast<uint32_t>(V4L2_PIX_FMT_YUYV), formats[0].fmt.pix.pixelformat);
    EXPECT_EQ(640u, formats[0].fmt.pix.width);
    EXPECT_EQ(480u, formats[0].fmt.pix.height);
    // The uncompressed format goes to the camera without an image size, unlike MJPEG further down.
    EXPECT_EQ(0u, formats[0].fmt.pix.sizeimage);
    auto parms = V4l2().ParmsSet(capture);
    ASSERT_EQ(1u, parms.size());
    // UVC counts intervals in units of 100 ns, so the interval over 10000000 is the frame time in
    // seconds: 666666 gives about 1/15 s.
    EXPECT_EQ(666666u, parms[0].parm.capture.timeperframe.numerator);
    EXPECT_EQ(10000000u, parms[0].parm.capture.timeperframe.denominator);

    // MJPEG also gets its image size.
    Set(2, 0, STREAMING_INTERFACE, Probe(1, 1, 333333));
    formats = V4l2().FormatsSet(capture);
    // The record keeps earlier calls, so the second commit is entry 1.
    ASSERT_EQ(2u, formats.size());
    EXPECT_EQ(static_cast<uint32_t>(V4L2_PIX_FMT_MJPEG), formats[1].fmt.pix.pixelformat);
    EXPECT_EQ(640u * 480 * 2, formats[1].fmt.pix.sizeimage);
}

TEST_F(UvcRequestTest, BrightnessIsCheckedStoredAndSentToTheCamera)
{
    // Little-endian: 0x2c + 0x01 * 256 = 300, above the maximum of 255 that GET_MAX reports. The
    // value stays at its default and nothing reaches the camera.
    Set(2, 2, CONTROL_INTERFACE, {0x2c, 0x01}); // 300
    EXPECT_EQ(127, Events().Brightness());
    EXPECT_TRUE(V4l2().ControlsSet(capture).empty());
    Set(2, 2, CONTROL_INTERFACE, {200, 0});
    EXPECT_EQ(200, Events().Brightness());
    const auto controls = V4l2().ControlsSet(capture);
    // A single entry also proves that the refused 300 left none.
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ(0x980900u, controls[0].id);
    EXPECT_EQ(200, controls[0].value);
    EXPECT_EQ((std::vector<uint8_t>{200, 0}), Bytes(Ask(Request(CLASS_IN, UVC_GET_CUR, 2, 2, CONTROL_INTERFACE, 2))));
    // A camera that has the control disabled: the value is still kept.
    V4l2().DisableBrightness(capture, true);
    TestSupport::LogCapture log("qrl.usbuvcv4l2ops");
    Set(2, 2, CONTROL_INTERFACE, {90, 0});
    EXPECT_EQ(90, Events().Brightness());
    EXPECT_TRUE(log.Contains("V4L2_CID_BRIGHTNESS is not supported."));
    // Still the one entry from the 200: the stored value changed, but no control was set on the
    // camera.
    EXPECT_EQ(1u, V4l2().ControlsSet(capture).size());
    // Any other length is refused by the camera side but changes nothing.
    Set(2, 2, CONTROL_INTERFACE, {1, 0, 0});
    EXPECT_EQ(90, Events().Brightness());
}

TEST_F(UvcRequestTest, ShortDataIsStalledAndChangesNothing)
{
    // A copy, since the comparison below is with the state after the short data.
    const uvc_streaming_control before = Events().Probe();
    const size_t responses = V4l2().Responses(output).size();
    // Three bytes end after the format index, so frame and interval are missing. The format must
    // not be taken over alone, or the probe would mix old and new choices.
    Set(1, 0, STREAMING_INTERFACE, Probe(2, 2, 333333, 3));
    auto all = V4l2().Responses(output);
    ASSERT_EQ(responses + 2, all.size()); // the SET_CUR's answer and the stall
    EXPECT_EQ(STALL, all.back().length);
    EXPECT_EQ(0, std::memcmp(&before, &Events().Probe(), sizeof before));
    // An empty brightness data phase likewise.
    Set(2, 2, CONTROL_INTERFACE, {});
    EXPECT_EQ(STALL, V4l2().Responses(output).back().length);
    EXPECT_EQ(127, Events().Brightness());
}

TEST_F(UvcRequestTest, HostEventsRaiseTheRequestFlags)
{
    EXPECT_EQ((std::vector<uint32_t>{UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT, UVC_EVENT_SETUP, UVC_EVENT_DATA,
                                     UVC_EVENT_STREAMON, UVC_EVENT_STREAMOFF}),
              V4l2().Subscriptions(output));
    struct Case {
        uint32_t event;
        bool start, stop, shutdown;
    };
    // A connect raises no flag, and the other events raise one each. A disconnect asks for a
    // shutdown, not for a stop.
    for (const Case& c : {Case{UVC_EVENT_CONNECT, false, false, false}, Case{UVC_EVENT_STREAMON, true, false, false},
                          Case{UVC_EVENT_STREAMOFF, false, true, false},
                          Case{UVC_EVENT_DISCONNECT, false, false, true}}) {
        ASSERT_TRUE(V4l2().QueueEvent(output, c.event));
        Events().ProcessSinkEvents();
        EXPECT_EQ(c.start, Events().IsStreamStartRequest()) << c.event;
        EXPECT_EQ(c.stop, Events().IsStreamStopRequest()) << c.event;
        EXPECT_EQ(c.shutdown, Events().IsStreamShutdownRequst()) << c.event;
        // The flags are cleared after each case so that the next row starts with none raised.
        Events().ClearStreamStartFlag();
        Events().ClearStreamStopFlag();
        Events().ClearStreamShutdownFlag();
    }
    // Setup and data events get answers; these four must not send any.
    EXPECT_TRUE(V4l2().Responses(output).empty());
    Events().Uninitialize();
    EXPECT_TRUE(V4l2().Subscriptions(output).empty());
}

TEST(UvcEventsAlone, NoFormatsStallsTheStreamingChoices)
{
    // Works without a board: both descriptors are -1 and the parameters hold no formats, so the
    // choices depend on the parameters alone.
    UvcEvents events;
    events.Initialize(-1, -1, UvcFunctionParam_t{});
    uvc_request_data r{};
    // The answer starts as a stall and the handler has to leave it so when it has no format to
    // offer.
    r.length = STALL;
    events.ProcessStreaming(UVC_GET_MIN, 1, r);
    EXPECT_EQ(STALL, r.length);
    events.ProcessStreaming(UVC_GET_MAX, 1, r);
    EXPECT_EQ(STALL, r.length);
    uvc_streaming_control c{};
    // A marker value: a failed FillControl must leave the structure as it was.
    c.bFormatIndex = 9;
    EXPECT_FALSE(events.FillControl(c, 0, 0));
    EXPECT_EQ(9, c.bFormatIndex);
    // The SET_CUR comes first so that the data event after it is taken as probe data. Without
    // formats there is nothing to choose, and the data is refused with a negative result.
    events.ProcessStreaming(UVC_SET_CUR, 1, r);
    uvc_request_data data{};
    data.length = 26;
    data.data[2] = 1;
    EXPECT_LT(events.ProcessDataEvents(data), 0);

    // A format without frames, a frame without intervals.
    UvcFunctionParam_t param;
    param.formats = {{1, V4L2_PIX_FMT_YUYV, {}}, {2, V4L2_PIX_FMT_MJPEG, {{1, 64, 48, {}}}}};
    UvcEvents other;
    other.Initialize(-1, -1, param);
    EXPECT_FALSE(other.FillControl(c, 0, 0));
    // -1 picks the last entry, here the MJPEG format and its 64x48 frame. Its interval list is
    // empty, so the interval becomes 0 instead of being read from the list.
    ASSERT_TRUE(other.FillControl(c, -1, -1));
    EXPECT_EQ(0u, c.dwFrameInterval);
    // Position 1 is the YUYV format. It has no frames, so even asking for the last one fails.
    EXPECT_FALSE(other.FillControl(c, 1, -1));
    EXPECT_FALSE(other.FillControl(c, 0, 2));
}

} // namespace
} // namespace UsbTest
