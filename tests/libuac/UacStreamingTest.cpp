// Streams on the simulated host port: the transfers a burst gives, the tone
// reaching the callback, the quirk device's channel swap, stop without a
// start, a device removed while streaming, the sampling-frequency requests.

#include "UacFixture.h"

#include "WaitFor.h"
#include "uac_impl.h"

#include <cmath>
#include <mutex>

namespace UacTest {
namespace {

using namespace uac;
using TestSupport::WaitFor;

// What a stream's callback received.
struct Received {
    // Guards both vectors, since packets arrive while the test is polling. Tests that read the
    // vectors directly take it themselves.
    std::mutex mutex;
    // One entry per callback call; the entries add up to the size of bytes.
    std::vector<size_t> lengths;
    std::vector<uint8_t> bytes;

    // The returned function keeps a pointer to this object, so the object must outlive the stream.
    // The tests declare it before the stream, which makes it the later of the two to be destroyed.
    uac_stream_callback Callback()
    {
        return [this](const uint8_t* data, size_t length) {
            std::lock_guard<std::mutex> lock(mutex);
            lengths.push_back(length);
            bytes.insert(bytes.end(), data, data + length);
        };
    }
    size_t Packets()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lengths.size();
    }
    size_t Bytes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
};

class UacStreamingTest : public UacFixture {
protected:
    void SetUp() override
    {
        UacFixture::SetUp();
        StartLog();
    }
    void TearDown() override
    {
        m_log = TakeLog();
        // Released in the reverse of the order in which Open obtained them, and before the base
        // fixture is torn down.
        m_handle.reset();
        m_device.reset();
        m_context.reset();
        UacFixture::TearDown();
    }
    // The first audio device of the port, opened, with its first route's stream.
    void Open()
    {
        m_context = uac_context::create();
        auto devices = m_context->get_devices();
        ASSERT_EQ(devices.size(), 1u);
        m_device = devices[0];
        m_handle = m_device->open();
        // Asks for routes from any terminal of the input family 0x02xx to one of exactly type
        // 0x0101, the USB streaming side.
        const auto routes = m_device->find_routes(0x0200, 0x0101);
        ASSERT_EQ(routes.size(), 1u);
        m_stream = &m_device->find_stream_interface(routes[0]);
    }

    std::string m_log;
    std::shared_ptr<uac_context> m_context;
    std::shared_ptr<uac_device> m_device;
    std::shared_ptr<uac_device_handle> m_handle;
    // Borrowed, not owned: it points at the interface that the device returned by reference, and
    // it is null until Open has run through.
    const uac_streaming_interface* m_stream = nullptr;
};

TEST_F(UacStreamingTest, BurstOfEightCarriesTheTone)
{
    Host().Plug("1-1", StereoMicrophone());
    Open();
    auto format = m_stream->find_format(-1, 2, 48000);
    ASSERT_TRUE(format);
    Received received;
    auto stream = m_handle->start_streaming(*m_stream, *format, received.Callback(), 8);
    EXPECT_TRUE(Host().Claimed("1-1", 0)); // AudioControl
    EXPECT_TRUE(Host().Claimed("1-1", 1)); // AudioStreaming
    EXPECT_EQ(Host().AltSetting("1-1", 1), 1);

    const std::vector<int> submitted = Host().SubmittedLengths("1-1");
    // Submissions can go on while the test looks, so only a minimum is required and just the first
    // 16 are compared.
    ASSERT_GE(submitted.size(), 16u);
    // A packet holds 48 frames of 4 bytes, 192 bytes, and a burst of 8 packets gives 8 * 192 =
    // 1536 bytes per transfer.
    EXPECT_EQ(std::vector<int>(submitted.begin(), submitted.begin() + 16), std::vector<int>(16, 1536));
    EXPECT_EQ(Host().SubmittedPackets("1-1"), 8 * static_cast<int>(Host().SubmittedLengths("1-1").size()));

    // A second of the 1 kHz tone: 2000 zero crossings in the left channel.
    const size_t frames = 48000;
    // A frame is two 16-bit channels, 4 bytes, so the wait is for 192000 bytes.
    ASSERT_TRUE(WaitFor([&] { return received.Bytes() >= frames * 4; }));
    // Stopping comes before the samples are read: afterwards no transfer is in flight and the
    // interface is back at alternate setting 0.
    stream->stop();
    EXPECT_EQ(Host().InFlight("1-1"), 0);
    EXPECT_EQ(Host().AltSetting("1-1", 1), 0);
    std::lock_guard<std::mutex> lock(received.mutex);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(received.lengths[i], 192u);
    int crossings = 0;
    int16_t previous = 0;
    int16_t peak = 0;
    for (size_t f = 0; f < frames; ++f) {
        // Samples are little-endian: bytes 0 and 1 of a frame are the left channel, bytes 2 and 3
        // the right.
        const int16_t left = static_cast<int16_t>(received.bytes[4 * f] | (received.bytes[4 * f + 1] << 8));
        const int16_t right = static_cast<int16_t>(received.bytes[4 * f + 2] | (received.bytes[4 * f + 3] << 8));
        EXPECT_EQ(left, right);
        // Zero counts as positive, so a sample that lands on zero is not counted twice. A tone
        // crosses zero twice per period, and 1000 periods give 2000; the tolerance covers the
        // ends.
        if ((previous < 0) != (left < 0)) ++crossings;
        previous = left;
        peak = std::max<int16_t>(peak, left);
    }
    EXPECT_NEAR(crossings, 2000, 4);
    // The peak is a quarter of full scale: 0.25 * 32767 = 8191.75, cut to 8191.
    EXPECT_NEAR(peak, 8191, 50);
}

TEST_F(UacStreamingTest, SamplingFrequencyRequestsReachTheDevice)
{
    auto spec = StereoMicrophone();
    // Two listed rates replace the fixture's own formats, so the stream has a frequency to choose
    // and later to change.
    spec.configurations[0] = D::Configuration(
        {MicControl(), ZeroBandwidth(1), StreamingAlt(1, 1, D::FormatType1(2, 2, 16, {44100, 48000}))});
    spec.sources[0].rate = 44100;
    Host().Plug("1-1", spec);
    Open();
    auto format = m_stream->find_format(1, 2, 48000);
    ASSERT_TRUE(format);
    Received received;
    auto stream = m_handle->start_streaming(*m_stream, *format, received.Callback());
    EXPECT_EQ(Host().SamplingFrequency("1-1", 0x81), 48000u);
    // The frequency calls are reached through the implementation class. This pointer is borrowed
    // from stream and must not be used after the reset below.
    auto* impl = dynamic_cast<uac_stream_handle_impl*>(stream.get());
    ASSERT_TRUE(impl);
    EXPECT_EQ(impl->get_sampling_freq(), 48000);
    // The result is the number of bytes sent; a sampling frequency takes 3.
    EXPECT_EQ(impl->set_sampling_freq(44100), 3);
    EXPECT_EQ(impl->get_sampling_freq(), 44100);

    std::vector<SimBoard::UsbControlRequest> requests;
    for (const auto& r : Host().Requests("1-1"))
        if (r.value == 0x0100 && r.index == 0x81) requests.push_back(r);
    // In order: the set made by start_streaming, the first get, the set to 44100 and the second
    // get.
    ASSERT_EQ(requests.size(), 4u);
    // 0x22 is a class request to an endpoint, host to device; 0xA2 further down is the same with
    // the direction bit set for reading.
    EXPECT_EQ(requests[0].requestType, 0x22);
    EXPECT_EQ(requests[0].request, 0x01);
    EXPECT_EQ(requests[0].length, 3);
    // 48000 is 0x00BB80, sent low byte first.
    EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0x80, 0xBB, 0x00}));
    EXPECT_EQ(requests[1].requestType, 0xA2);
    EXPECT_EQ(requests[1].request, 0x81);
    EXPECT_EQ(requests[1].length, 3);
    // No stop was called here: destroying the handle alone has to release the interface.
    stream.reset();
    EXPECT_FALSE(Host().Claimed("1-1", 1));
}

TEST_F(UacStreamingTest, QuirkDeviceSkipsOneSubframeOnce)
{
    Host().Plug("1-1", SimBoard::UsbCatalogue::CaptureDevice());
    Open();
    auto format = m_stream->find_format(-1, 2, 48000);
    ASSERT_TRUE(format); // announced as mono: the patch makes it stereo
    Received received;
    auto stream = m_handle->start_streaming(*m_stream, *format, received.Callback(), 2);
    ASSERT_TRUE(WaitFor([&] { return received.Packets() >= 4; }));
    stream->stop();
    std::lock_guard<std::mutex> lock(received.mutex);
    // One 16-bit subframe is dropped from the first packet, 192 - 2 = 190 bytes; later packets
    // arrive whole, so the channels stay swapped back.
    EXPECT_EQ(received.lengths[0], 190u);
    for (size_t i = 1; i < received.lengths.size(); ++i) EXPECT_EQ(received.lengths[i], 192u) << i;
    // Frame 0 is silence; from 2 bytes on, the right channel of frame 0,
    // then the left channel of frame 1.
    const int16_t second = static_cast<int16_t>(received.bytes[2] | (received.bytes[3] << 8));
    // At 48 samples per period, frame 1 is 0.25 * sin(7.5 degrees) * 32767, which is cut to 1069.
    EXPECT_EQ(second, static_cast<int16_t>(0.25 * std::sin(2.0 * M_PI / 48.0) * 32767));
}

TEST_F(UacStreamingTest, StopWithoutStartSendsNothing)
{
    Host().Plug("1-1", StereoMicrophone());
    Open();
    auto handle = std::dynamic_pointer_cast<uac_device_handle_impl>(m_handle);
    ASSERT_TRUE(handle);
    const size_t before = Host().Requests("1-1").size();
    {
        // Built directly instead of through start_streaming, so the interface is claimed but no
        // transfer exists. The inner scope ends its life before the final checks.
        uac_stream_handle_impl stream(handle, 1, m_stream->altsettings[0]);
        EXPECT_TRUE(Host().Claimed("1-1", 1));
        stream.stop();
        // A repeated stop must be as harmless as the first.
        stream.stop();
    }
    EXPECT_EQ(Host().Requests("1-1").size(), before);
    EXPECT_TRUE(Host().SubmittedLengths("1-1").empty());
    EXPECT_FALSE(Host().Claimed("1-1", 1));
}

TEST_F(UacStreamingTest, RemovedDeviceDropsEveryTransfer)
{
    Host().Plug("1-1", StereoMicrophone());
    Open();
    auto format = m_stream->find_format(-1, 2, 48000);
    Received received;
    auto stream = m_handle->start_streaming(*m_stream, *format, received.Callback(), 4);
    // With a burst of 4, eight packets mean that at least two transfers have completed before the
    // device goes.
    ASSERT_TRUE(WaitFor([&] { return received.Packets() >= 8; }));
    Host().Unplug("1-1");
    ASSERT_TRUE(WaitFor([&] { return Host().InFlight("1-1") == 0; }));
    stream->stop(); // returns once every transfer has been dropped
    stream.reset();
    m_handle->close();
    const std::string log = TakeLog();
    // The log was taken early for the checks below, so a new one is started for TearDown to take.
    StartLog();
    EXPECT_NE(log.find("finish transfer due to LIBUSB_TRANSFER_NO_DEVICE"), std::string::npos) << log;
    // The newline pins the number: without it, a line ending in 10 would match as well.
    EXPECT_NE(log.find("drop transfer... 1\n"), std::string::npos) << log;
}

TEST_F(UacStreamingTest, BadBurstOrFormatClaimsNothing)
{
    Host().Plug("1-1", StereoMicrophone());
    Open();
    auto format = m_stream->find_format(-1, 2, 48000);
    Received received;
    for (int burst : {0, -1}) {
        try {
            m_handle->start_streaming(*m_stream, *format, received.Callback(), burst);
            // Reached only when start_streaming did not throw.
            ADD_FAILURE() << "burst " << burst << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid burst value");
        }
    }
    uac_audio_data_format wrong = *format;
    wrong.alt_setting = 7;
    EXPECT_THROW(m_handle->start_streaming(*m_stream, wrong, received.Callback()), std::invalid_argument);
    // Arguments are checked before the device is touched: neither interface is claimed and no
    // request goes out.
    EXPECT_FALSE(Host().Claimed("1-1", 0));
    EXPECT_FALSE(Host().Claimed("1-1", 1));
    EXPECT_TRUE(Host().Requests("1-1").empty());
}

} // namespace
} // namespace UacTest
