// The audio controller in the assembled server on the simulated board, in
// both unit modes: its groups, levels and analog port in the FPGA window,
// the analog input's status, and the Dante service's configuration file and
// init script (recorded by the simulated board, answered by its stand-in).

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using ServerTest::ReadFile;
using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

const char* const DANTE_CONFIG = "/var/config/dante_data/capability/dante.json";

// The outputs' level registers.
constexpr unsigned IPMX_VOLUME = 0x9060c, HDMI_VOLUME = 0x906d4, ANALOG_VOLUME = 0x90650, DANTE_VOLUME = 0x907a8;
// Level 100, unity, on the register scale.
constexpr unsigned UNITY = 16;

class AudioServerTest : public ServerProcessTest {
protected:
    // The lines of the server's log that the audio components logged at
    // error level, but those that hold allowed (when not empty).
    std::string AudioErrors(const std::string& allowed = "")
    {
        static const char* const CATEGORIES[] = {"qrl.audio", "qrl.Audio", "qrl.Dante", "qrl.encode.audio",
                                                 "qrl.decode.audio", "qrl.dlv.audio", "quorlin.DanteAudioHal",
                                                 "quorlin.digitalAudioHal"};
        std::istringstream log(ServerLog());
        std::string errors;
        for (std::string line; std::getline(log, line);)
            for (const char* category : CATEGORIES)
                if (line.find(std::string(" ERROR ") + category) != std::string::npos) {
                    if (allowed.empty() || line.find(allowed) == std::string::npos)
                        errors += line + "\n";
                    break;
                }
        return errors;
    }
};

TEST_F(AudioServerTest, ReceiverLevelsAnalogPortAndDanteService)
{
    StartAs("rx", "1");
    // A fresh unit is audible on each of its outputs.
    EXPECT_TRUE(WaitFor([&] {
        return Register(HDMI_VOLUME) == UNITY && Register(ANALOG_VOLUME) == UNITY && Register(DANTE_VOLUME) == UNITY;
    })) << Register(HDMI_VOLUME) << " " << Register(ANALOG_VOLUME) << " " << Register(DANTE_VOLUME);
    const std::string groups = Ctl({"list", "st2110%"}).out;
    EXPECT_NE(groups.find("st2110inputaudioSampleRate.1=3"), std::string::npos) << groups;
    EXPECT_EQ(groups.find("st2110outputaudio"), std::string::npos) << groups;

    // The analog output's level, then its enable and direction.
    ASSERT_EQ(Ctl({"set", "analogaudioOutputVolumeControl.1=50"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Register(0x90650) == 8; }));
    ASSERT_EQ(Ctl({"set", "analogaudioOutputVolumeControl.1=100"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Register(0x90650) == 16; }));
    ASSERT_EQ(Ctl({"set", "analogaudioOutputEnable.1=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Register(0x90644) == 9; }));
    ASSERT_EQ(Ctl({"set", "analogaudioDirection.1=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Register(0x90644) == 8; }));

    // The analog input's activity, at the status passes.
    EXPECT_TRUE(WaitFor([&] { return Value("analogaudioInputStatus.1") == "2"; }));
    SetRegister(0x90630, 1);
    EXPECT_TRUE(WaitFor([&] { return Value("analogaudioInputStatus.1") == "1"; }));
    SetRegister(0x90630, 0);
    EXPECT_TRUE(WaitFor([&] { return Value("analogaudioInputStatus.1") == "2"; }));

    // The Dante device's prefix in the service's configuration.
    ASSERT_EQ(Ctl({"set", "dantedevicePrefix.1=ABC"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(root + DANTE_CONFIG).find("\"ABC\"") != std::string::npos; }))
        << ReadFile(root + DANTE_CONFIG);
    const std::string config = ReadFile(root + DANTE_CONFIG);
    EXPECT_NE(config.find("\"eth0\""), std::string::npos) << config;
    EXPECT_NE(config.find("rxChannels"), std::string::npos) << "other members kept: " << config;

    // Dante as the analog port's source: the supervision sets the Dante
    // input clock and starts the service.
    SetRegister(0x90770, 0);
    ASSERT_EQ(Ctl({"set", "analogaudioInputAudioSource.1=2"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Register(0x90770) == 48000u * 512; }));
    ExpectCleanStop();
    // The log is complete once the server has ended.
    const std::string log = ServerLog();
    const size_t check = log.find("recorded: /etc/init.d/dante check");
    const size_t start = log.find("recorded: /etc/init.d/dante start");
    ASSERT_NE(check, std::string::npos) << log;
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_LT(check, start);
    EXPECT_EQ(log.find("recorded: /etc/init.d/dante", start + 1), std::string::npos) << "started once, never before";
    EXPECT_EQ(log.find("recorded: /etc/init.d/dante start"), log.rfind("recorded: /etc/init.d/dante start"));
    // The supervision switches the receive bridge on before it starts the
    // service: the bridge's thread may look for the service's shared memory
    // before the service has made it, and says so once (it tries again
    // every second).
    EXPECT_EQ(AudioErrors("Failed to connect to shared memory: No such file or directory"), "")
        << "nothing else of the first start of the service is a fault";
}

TEST_F(AudioServerTest, TransmitterLevelsPacketIntervalAndDanteLatencyOverARestart)
{
    StartAs("tx", "2");
    // Published by the controller's first pass on the shared schedule.
    EXPECT_TRUE(WaitFor([&] { return Value("st2110outputaudioPacketInterval.1") == "1"; }));
    // A fresh unit is audible on each of its outputs.
    for (unsigned reg : {IPMX_VOLUME, HDMI_VOLUME, ANALOG_VOLUME, DANTE_VOLUME}) {
        EXPECT_TRUE(WaitFor([&] { return Register(reg) == UNITY; })) << std::hex << reg << ": " << Register(reg);
    }
    const std::string groups = Ctl({"list", "st2110%"}).out;
    EXPECT_NE(groups.find("st2110outputaudioVolumeControl.1=100"), std::string::npos) << groups;
    EXPECT_NE(groups.find("st2110outputaudioPacketInterval.1=1"), std::string::npos) << groups;
    EXPECT_EQ(groups.find("st2110inputaudio"), std::string::npos) << groups;

    ASSERT_EQ(Ctl({"set", "st2110outputaudioVolumeControl.1=200"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Register(0x9060c) == 32 && Register(0x908a8) == 32; }));
    ASSERT_EQ(Ctl({"set", "st2110outputaudioMuteEnable.1=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Register(0x9060c) == 0; }));
    ASSERT_EQ(Ctl({"set", "analogaudioOutputVolumeControl.1=255"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Register(0x90650) == 40; }));

    // The measured send rate, at the next status pass.
    SetRegister(0x91360, 44100);
    EXPECT_TRUE(WaitFor([&] { return Value("st2110outputaudioMeasuredSampleRate.1") == "44100"; }));

    // The Dante transmit latency a client set is the one after a restart.
    EXPECT_EQ(Value("danteaudiooutputTxLatency.1"), "30");
    ASSERT_EQ(Ctl({"set", "danteaudiooutputTxLatency.1=10"}).status, 0);
    EXPECT_EQ(Value("danteaudiooutputTxLatency.1"), "10");
    ExpectCleanStop();
    EXPECT_EQ(AudioErrors(), "");
    Start();
    EXPECT_EQ(Value("danteaudiooutputTxLatency.1"), "10");
    ExpectCleanStop();
    EXPECT_EQ(AudioErrors(), "");
}

} // namespace
