// The Dante components with the audio controller in one engine: the
// supervision switches reception on and the service model's Rx signal lands
// in the Dante window; an enabled send carries what the FPGA put in the
// send ring to the model's Tx channels a latency ahead. The shared schedule
// runs on the test's manual clock; the service model runs periods on its
// own clock, started by the supervision through the Dante script.

#include "audio/DanteAudioInput.h"
#include "audio/DanteAudioOutput.h"
#include "hal/SimBoardSetup.h"
#include "simboard/DanteService.h"

#include "AudioFixture.h"

#include <fcntl.h>
#include <semaphore.h>

namespace {

using namespace AudioTest;

constexpr unsigned BLOCK_WORD2 = 0x90758;

class DanteEndToEnd : public AudioFixture {
protected:
    void MakeDanteGroups() override
    {
        input.reset(new DanteAudioInput(server->Server(), COid(1), schedule, board->ip, board->dante));
        output.reset(new DanteAudioOutput(server->Server(), COid(1), schedule, board->dante));
        EXPECT_EQ(2u, schedule.RunDue()) << "their first commits";
    }
    void AnswerDanteScript() override { SimBoardSetup::AnswerDanteScript(service); }
    void TearDown() override
    {
        // Nothing writes the enable any more, then the bridges stop before
        // their subscriptions go.
        controller.reset();
        input.reset();
        output.reset();
        AudioFixture::TearDown();
    }

    // A change the controller follows, its commit and the supervision run,
    // then the commits the supervision's writes ask for.
    void Change(const std::string& label, const std::string& value)
    {
        Set(label, value);
        CommitAll();
    }
    void CommitAll()
    {
        const uint64_t before = controller->GetDanteSchedule().Runs();
        EXPECT_GE(schedule.RunDue(), 1u);
        WaitDanteRuns(before + 1);
        server->Engine().Flush();
        schedule.RunDue();
    }
    // Posts the service's semaphore without a period and waits until the
    // bridge took it, twice: the bridge has made a whole pass since.
    void Pass()
    {
        sem_t* sem = sem_open(service.SemaphoreName().c_str(), 0);
        ASSERT_NE(SEM_FAILED, sem);
        auto count = [sem] {
            int value = -1;
            sem_getvalue(sem, &value);
            return value;
        };
        EXPECT_TRUE(TestSupport::WaitFor([&] { return count() == 0; }));
        for (int i = 0; i < 2; ++i) {
            sem_post(sem);
            EXPECT_TRUE(TestSupport::WaitFor([&] { return count() == 0; }));
        }
        sem_close(sem);
    }
    std::vector<int> Window(unsigned offset, size_t n)
    {
        ZQ::CSlice<int> words(n);
        board->dante.ReadAudioData(offset, words);
        return std::vector<int>(words.begin(), words.end());
    }

    SimBoard::DanteService service;
    std::unique_ptr<DanteAudioInput> input;
    std::unique_ptr<DanteAudioOutput> output;
};

TEST_F(DanteEndToEnd, TheSupervisionSwitchesReceptionOnAndAnEnabledSendReachesTheService)
{
    Build(1);
    EXPECT_FALSE(service.IsRunning());

    // Dante selected: reception on, the service started.
    Change("inputselectionAudioSource", "2");
    EXPECT_EQ("1", Read("danteaudioinputEnableStatus"));
    EXPECT_TRUE(service.IsRunning());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return WritesTo(BLOCK_WORD2).size() >= 8; }, 20000));

    // Reception off again: the bridge stops; the blocks hold the Rx signal.
    Change("inputselectionAudioSource", "1");
    EXPECT_EQ("2", Read("danteaudioinputEnableStatus"));
    const unsigned last = WritesTo(BLOCK_WORD2).back();
    const std::vector<int> block = Window(last >> 16, (last & 0xffff) / 4);
    ASSERT_GE(block.size(), 2u);
    const uint64_t first = static_cast<uint32_t>(block[0]) & 0xffffff;
    for (size_t w = 0; w < block.size(); ++w)
        ASSERT_EQ(SimBoard::DanteService::RxSample(w % 2, first + w / 2), block[w]) << w;

    // The FPGA's send ring: frame f holds 2f + 1 and 2f + 2.
    ZQ::CSlice<int> ring(DanteAudioOutput::SEND_RING_BYTES / 4);
    for (size_t i = 0; i < ring.Length(); ++i)
        ring[i] = static_cast<int>(i + 1);
    board->dante.WriteAudioInputData(0, ring);

    // Sending on with the service's periods held: the bridge starts 1440
    // samples (30 ms) ahead of where the service stands, and each period it
    // writes one more frame block there.
    TestSupport::LogCapture senderLog("qrl.DanteAudioSender", true);
    service.StopClock();
    const uint64_t at = service.PeriodCounter() * service.GetLayout().samplesPerPeriod + 1440;
    ASSERT_TRUE(server->Txn({COp("danteaudiooutputEnable", COid(1), "1")}).IsSuccess());
    CommitAll();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return senderLog.Contains("txLatencySamples:1440"); }));
    for (int i = 0; i < 4; ++i) {
        service.Step(1);
        Pass();
    }
    // The service reads on past them.
    service.Step(100);
    const std::vector<int32_t> left = service.TxReceived(0);
    const std::vector<int32_t> right = service.TxReceived(1);
    EXPECT_EQ(0, left[at - 1]) << "nothing before the latency";
    for (size_t f = 0; f < 64; ++f) {
        ASSERT_EQ(static_cast<int>(2 * f + 1), left[at + f]) << f;
        ASSERT_EQ(static_cast<int>(2 * f + 2), right[at + f]) << f;
    }
}

} // namespace
