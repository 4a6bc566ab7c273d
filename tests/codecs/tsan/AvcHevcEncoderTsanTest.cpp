// The AVC/HEVC encoder component between its threads: the shared schedule
// runs commits and GOP-restart bursts on a thread of its own while the
// framework's thread stores settings, a peer's requests for a new GOP come
// from a third thread, the camera model runs on its clock and the engine
// delivers access units, delay reports and fragments on its threads.

#include "AvcHevcEncoderFixture.h"

#include <atomic>
#include <thread>

namespace AvcHevcEncoderTest {
namespace {

using Threads = EncoderFixture;

TEST_F(Threads, CommitsBurstsAndSettingsMeetOnlyOnTheSchedule)
{
    std::filesystem::create_directories(m_Server->Root().Host("/dev/shm"));
    ASSERT_TRUE(Write("vcuencodeOutputFileState", "1"));
    ASSERT_TRUE(Write("vcuencodeOutputFilePath", "/dev/shm/t.h264"));
    Choice s;
    Apply(s);

    std::atomic<bool> stop{false};
    std::thread schedule([&] {
        while (!stop) {
            m_Schedule.RunDue();
            m_Clock.Advance(AvcHevcEncoder::GOP_RESTART_PERIOD_MS);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread peer([&] {
        while (!stop) {
            m_Encoder->RestartGop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The controller's commit of its own settings, on the schedule.
    auto commit = [&] {
        m_Schedule.AddEvent(ZQ::CSchedule::Task([this] { m_Encoder->CommitConfig(); }), 0, false).Release();
    };
    commit();
    m_Camera->RunClock(16);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Reader->BytesRead() > 0; }, 30000));

    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Write("vcuencodeLogFreq", std::to_string(100 + round)));
        s.bitrate = 2 + round;
        Apply(s);
        commit();
        const uint64_t before = m_Reader->BytesRead();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Reader->BytesRead() > before; }, 30000)) << round;
    }
    const std::string dump = m_Server->Root().Host("/dev/shm/t.h264");
    EXPECT_TRUE(TestSupport::WaitFor([&] { return std::filesystem::file_size(dump) > 0; }, 30000));
    stop = true;
    peer.join();
    schedule.join();
    m_Camera->StopClock();
    m_Encoder.reset();
}

} // namespace
} // namespace AvcHevcEncoderTest
