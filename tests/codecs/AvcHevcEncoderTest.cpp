// The AVC/HEVC encoder component's commits, on a test engine with the
// shared schedule on a manual clock: the engine's rate, the FPGA delay and
// payload type, when the pipeline is built, the QoS script, the GOP-restart
// burst, the status and the access-unit dump.

#include "AvcHevcEncoderFixture.h"

#include "RealPeer.h"
#include "vcu/Encoder.h"
#include "zq/Fs.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace AvcHevcEncoderTest {
namespace {

using Commits = EncoderFixture;

TEST_F(Commits, AutomaticBitRateFollowsTheOutputFormat)
{
    struct Case {
        DisplayType_e format;
        uint64_t bitrate;
    };
    // 3840x2160p60 is not in the table; 1920x1080p50 is.
    for (const Case& c : {Case{DISPLAY_TYPE_3840x2160P_6000, 25000000}, Case{DISPLAY_TYPE_1920x1080P_5000, 20000000}}) {
        Choice s;
        s.format = c.format;
        s.bitrateMode = VIDEO_BITRATE_MODE_AUTO;
        Commit(s);
        EXPECT_EQ(m_Encoder->GetEncodeConfig().targetBitrate, c.bitrate) << c.format;
        EXPECT_EQ(m_Encoder->GetEncodeConfig().maxBitrate, c.bitrate) << c.format;
        EXPECT_TRUE(m_Encoder->IsRunning());
    }
}

TEST_F(Commits, ExpertRatesAreComputedWithoutWrapping)
{
    // An expert rate above 4294 Mbit/s keeps its value; a negative one is
    // 0 bit/s, which the codec unit refuses: no pipeline runs at that rate.
    ASSERT_TRUE(Write("vcuencodeExpertModeState", "1"));
    Choice s;
    s.bitrate = 5000;
    Commit(s);
    EXPECT_EQ(m_Encoder->GetEncodeConfig().targetBitrate, 5000000000ull);
    EXPECT_EQ(m_Encoder->GetEncodeConfig().maxBitrate, 4294967295u);

    s.bitrate = -1;
    Commit(s);
    EXPECT_EQ(m_Encoder->GetEncodeConfig().targetBitrate, 0u);
    EXPECT_EQ(m_Encoder->GetEncodeConfig().maxBitrate, 0u);
}

TEST_F(Commits, LowLatencyModeSetsTheFpgaDelayFromTheEncodeDelay)
{
    TestSupport::LogCapture log("qrl.vcuAvcHevcEncoder", true);
    ASSERT_TRUE(Write("vcuencodeLatencyMode", "5"));
    ASSERT_TRUE(Write("vcuencodeInputDelayMode", "1"));
    Choice s;
    s.codec = VIDEO_CODEC_HEVC;
    s.format = DISPLAY_TYPE_1920x1080P_6000; // 35 % in the table
    Commit(s);
    // 4000 + 16666 * 35 / 100 µs.
    EXPECT_EQ(Reg(REG_OUT_DELAY), 2366600u);
    EXPECT_TRUE(log.Contains("input delay 35%, encode delay 9833us, fpga delay 2366600")) << log.Lines().size();

    // A manual ratio.
    ASSERT_TRUE(Write("vcuencodeInputDelayMode", "0"));
    ASSERT_TRUE(Write("vcuencodeInputDelayRatio", "50"));
    s.codec = VIDEO_CODEC_AVC;
    Commit(s);
    EXPECT_EQ(Reg(REG_OUT_DELAY), (10000u + 16666u * 50 / 100) * 200 + 400000);
}

TEST_F(Commits, OtherLatencyModesWriteZeroUntilTheFirstDelayReport)
{
    // The last low-latency commit computed 9833 µs (HEVC, 1080p60, auto).
    ASSERT_TRUE(Write("vcuencodeLatencyMode", "5"));
    ASSERT_TRUE(Write("vcuencodeInputDelayMode", "1"));
    Choice s;
    s.codec = VIDEO_CODEC_HEVC;
    s.format = DISPLAY_TYPE_1920x1080P_6000;
    Commit(s);
    ASSERT_TRUE(Write("vcuencodeLatencyMode", "3"));
    s.format = DISPLAY_TYPE_640x480P_6000;
    Commit(s);
    EXPECT_EQ(Reg(REG_OUT_DELAY), 0u);

    m_Encoder->ReceiveEncodeDelay(1234);
    EXPECT_EQ(Reg(REG_OUT_DELAY), 400000u + 200u * 9833);
    // Only the first report of a set-up writes.
    TestSupport::SimFpgaWindowModel().ClearJournal();
    m_Encoder->ReceiveEncodeDelay(99);
    EXPECT_TRUE(WritesTo(REG_OUT_DELAY).empty());
}

TEST_F(Commits, PayloadTypeFollowsTheCodec)
{
    Choice s;
    Commit(s);
    EXPECT_EQ(Reg(REG_PAYLOAD_TYPE), 96u);
    s.codec = VIDEO_CODEC_HEVC;
    Commit(s);
    EXPECT_EQ(Reg(REG_PAYLOAD_TYPE), 97u);
}

TEST_F(Commits, DisabledEncoderTearsDownAndKeepsTheFlags)
{
    TestSupport::LogCapture log("qrl.vcuAvcHevcEncoder", true);
    Choice s;
    Commit(s);
    ASSERT_TRUE(m_Encoder->IsRunning());

    s.enabled = false;
    Commit(s);
    EXPECT_FALSE(m_Encoder->IsRunning());
    EXPECT_TRUE(log.Contains("encoder not enabled"));
    // The flags stayed raised: the next commit tries again.
    log.Clear();
    m_Encoder->CommitConfig();
    EXPECT_EQ(log.Count("Tear Down VCU encoder"), 1u);

    // Enabled again: built, and the flags cleared.
    s.enabled = true;
    Commit(s);
    ASSERT_TRUE(m_Encoder->IsRunning());
    log.Clear();
    m_Encoder->CommitConfig();
    EXPECT_EQ(log.Count("Tear Down VCU encoder"), 0u);
    EXPECT_TRUE(m_Encoder->IsRunning());
}

// A setting stored while a commit builds the pipeline (here from the QoS
// script, which runs in the middle of it) is not lost: the next commit
// applies it.
TEST_F(Commits, ASettingStoredDuringACommitIsAppliedByTheNext)
{
    Choice s;
    Apply(s);
    Sys::CommandRunner::SetSimAnswer(AvcHevcEncoder::QOS_SCRIPT, [this](const Sys::Argv&, std::string&) {
        m_Encoder->SetBitrate(7);
        return 0;
    });
    m_Encoder->CommitConfig();
    ASSERT_TRUE(m_Encoder->IsRunning());
    EXPECT_EQ(m_Encoder->GetEncodeConfig().targetBitrate, 2000000u);

    Sys::CommandRunner::SetSimAnswer(AvcHevcEncoder::QOS_SCRIPT, nullptr);
    m_Encoder->CommitConfig();
    EXPECT_EQ(m_Encoder->GetEncodeConfig().targetBitrate, 7000000u);
    // Applied once: the commit after it has nothing to do.
    TestSupport::LogCapture log("qrl.vcuAvcHevcEncoder", true);
    m_Encoder->CommitConfig();
    EXPECT_EQ(log.Count("Tear Down VCU encoder"), 0u);
}

TEST_F(Commits, QosScriptTellsLargeFormatsApart)
{
    struct Case {
        DisplayType_e format;
        const char* large;
    };
    for (const Case& c : {Case{DISPLAY_TYPE_4096x2160P_3000, "1"}, Case{DISPLAY_TYPE_3840x2160P_3000, "0"}}) {
        Sys::CommandRunner::ClearJournal();
        Choice s;
        s.format = c.format;
        Commit(s);
        EXPECT_EQ(Sys::CommandRunner::Journal(), (std::vector<Sys::Argv>{{"/etc/init.d/vcu_qos", "0", c.large}}));
    }
}

TEST_F(Commits, FailingQosScriptIsLoggedAndTheCommitGoesOn)
{
    TestSupport::LogCapture log("qrl.vcuAvcHevcEncoder", true);
    Sys::CommandRunner::SetSimAnswer(AvcHevcEncoder::QOS_SCRIPT, [](const Sys::Argv&, std::string&) { return 1; });
    Commit(Choice());
    EXPECT_TRUE(log.Contains("Failed to run command:/etc/init.d/vcu_qos 0 0"));
    EXPECT_TRUE(m_Encoder->IsRunning());
}

TEST_F(Commits, GopRestartIsABurstOf150ForcedIdrsTenMillisecondsApart)
{
    Commit(Choice());
    ASSERT_TRUE(m_Encoder->IsRunning());
    // The engine takes restarts once its context is up.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Encoder->GetEngine()->HasContext(); }));
    const unsigned before = Vcu::TestRestartGopCount();
    m_Encoder->RestartGop();
    EXPECT_EQ(m_Schedule.RunDue(), 1u);
    EXPECT_EQ(Vcu::TestRestartGopCount() - before, 1u);
    // Nothing more until 10 ms have passed.
    m_Clock.Advance(9);
    EXPECT_EQ(m_Schedule.RunDue(), 0u);
    m_Clock.Advance(1);
    size_t steps = 1;
    while (m_Schedule.RunDue() == 1) {
        ++steps;
        m_Clock.Advance(AvcHevcEncoder::GOP_RESTART_PERIOD_MS);
    }
    EXPECT_EQ(steps, 151u);
    EXPECT_EQ(Vcu::TestRestartGopCount() - before, 150u);
    EXPECT_EQ(AvcHevcEncoder::GetRestartGopCount(), 0u);
    EXPECT_EQ(m_Schedule.Pending(), 0u);
}

TEST_F(Commits, GopRestartWithoutAnEngineDoesNothing)
{
    const unsigned before = Vcu::TestRestartGopCount();
    m_Encoder->RestartGop();
    EXPECT_EQ(m_Schedule.RunDue(), 1u);
    EXPECT_EQ(m_Schedule.Pending(), 0u);
    EXPECT_EQ(Vcu::TestRestartGopCount(), before);
    EXPECT_EQ(AvcHevcEncoder::GetRestartGopCount(), 0u);
}

TEST_F(Commits, DestructionCancelsEveryTaskItScheduled)
{
    // Two peers' requests for a new GOP and a client's change, none run yet.
    m_Encoder->RestartGop();
    m_Encoder->RestartGop();
    ASSERT_TRUE(Write("vcuencodeGopSize", "30"));
    EXPECT_EQ(m_Schedule.Pending(), 3u);
    m_Encoder.reset();
    EXPECT_EQ(m_Schedule.Pending(), 0u);
    // Nothing runs on the component that is gone.
    EXPECT_EQ(m_Schedule.RunDue(), 0u);
}

TEST_F(Commits, StatusComesFromTheFpgaRateAndTheOutputTiming)
{
    Choice s;
    s.format = DISPLAY_TYPE_1920x1080P_6000;
    Apply(s);
    struct Case {
        unsigned word; // the register counts 64 bit/s
        int status;
    };
    for (const Case& c : {Case{1563, 1}, Case{1562, 2}, Case{0, 2}}) {
        TestSupport::SimFpgaWindowModel().Preset(REG_OUTPUT_RATE, c.word);
        VideoEncoder::Status_t status;
        status.outputProfile = "left over";
        m_Encoder->GetStatus(status);
        EXPECT_EQ(status.outBitrate, c.word * 64);
        EXPECT_EQ(status.inBitrate, 0u);
        EXPECT_EQ(status.status, c.status) << c.word;
        EXPECT_EQ(status.outputFormat, DISPLAY_TYPE_1920x1080P_6000);
        EXPECT_EQ(status.outputChromaFormat, VIDEO_CHROMA_FORMAT_YCBCR420);
        EXPECT_EQ(status.outputColorDepth, VIDEO_COLOR_DEPTH_8BIT);
        // 2200 x 1125 x 60: the nominal pixel clock.
        EXPECT_EQ(status.outputMeasuredClock, 148500000u);
        EXPECT_EQ(status.outputProfile, "");
        EXPECT_EQ(status.outputLevel, "");
        EXPECT_EQ(status.outputSublevel, "");
    }
}

// The engine's access units as the dump sees them.
Dlv::VideoAccessUnit Unit(const std::string& bytes, uint64_t pts)
{
    const auto data = ZQ::CSlice<uint8_t>::Copy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return Dlv::VideoAccessUnit(Dlv::AccessUnit(data, Dlv::Pcr(pts), Dlv::Pcr(pts)), Dlv::VideoCodecInfo_t());
}

std::string Slurp(const std::string& host)
{
    std::ifstream in(host, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(Commits, DumpFileIsTheConcatenationOfTheAccessUnits)
{
    TestSupport::LogCapture log("qrl.vcuAvcHevcEncoder", true);
    const std::string host = m_Server->Root().Host("/dev/shm/x.h264");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    ASSERT_TRUE(Write("vcuencodeOutputFileState", "1"));
    ASSERT_TRUE(Write("vcuencodeOutputFilePath", "/dev/shm/x.h264"));
    ASSERT_TRUE(Write("vcuencodeLogFreq", "91"));
    Commit(Choice());
    ASSERT_TRUE(m_Encoder->IsRunning());
    // No camera frames: the units of this test only.
    std::string expected;
    for (unsigned n = 1; n <= 182; ++n) {
        const std::string bytes(n == 3 ? 50 : 10, static_cast<char>('a' + n % 26));
        m_Encoder->WriteAccessUnit(Unit(bytes, n));
        expected += bytes;
    }
    // New maxima (units 1 and 3) and every 91st unit.
    EXPECT_EQ(log.Count("Write AU Complete. Size: 10(MAX)"), 1u);
    EXPECT_EQ(log.Count("3: Write AU Complete. Size: 50(MAX)"), 1u);
    EXPECT_EQ(log.Count("91: Write AU Complete. Size: 10\t"), 1u);
    EXPECT_EQ(log.Count("182: Write AU Complete. Size: 10\t"), 1u);
    EXPECT_EQ(log.Count("Write AU Complete"), 4u);
    Commit(Choice()); // nothing changed: the file stays open
    m_Encoder.reset();
    EXPECT_EQ(Slurp(host), expected);
}

TEST_F(Commits, DumpOnlyWritesAPlainFileInTheDumpDirectory)
{
    namespace fs = std::filesystem;
    const std::string victim = m_Server->Root().Host("/etc/passwd");
    m_Server->Root().Write("/etc/passwd", "root:x:0:0");
    fs::create_directories(m_Server->Root().Host("/dev/shm"));
    fs::create_symlink(victim, m_Server->Root().Host("/dev/shm/link.h264"));
    ASSERT_TRUE(Write("vcuencodeOutputFileState", "1"));
    for (const char* path : {"/etc/passwd", "/dev/shm/link.h264", "/dev/shm/../../etc/passwd", "/dev/shm/", ""}) {
        TestSupport::LogCapture log("qrl.vcuAvcHevcEncoder", true);
        ASSERT_TRUE(Write("vcuencodeOutputFilePath", path));
        Commit(Choice());
        ASSERT_TRUE(m_Encoder->IsRunning()) << path;
        m_Encoder->WriteAccessUnit(Unit("data", 1));
        EXPECT_EQ(log.Count("cannot write the access units"), 1u) << path;
        EXPECT_EQ(log.Count("1: Write AU Complete. Size: 4(MAX)"), 1u) << path;
        EXPECT_EQ(Slurp(victim), "root:x:0:0") << path;
    }
}

} // namespace
} // namespace AvcHevcEncoderTest
