/*
 * Serves the stack's device calls from two parts of ll_api: the time-stamp FIFOs of the first MAC
 * unit and the epoch counter of the ptp object. Transmit time stamps are polled straight from
 * their FIFO, while receive time stamps pass through a queue, because records of several messages
 * may arrive before one is asked for. Epoch calls convert the stack's 128-bit times and
 * fixed-point coefficients into the units of the ptp object. ptp_dev_kezo_open has to run first,
 * since it opens that queue and turns capture on.
 */
#include "src/arch/ptp_dev_kezo.h"

#include "src/arch/rcv_tod_queue.h"
#include "src/arch/velmora_ll_api.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_ret.h"

#include <atomic>
#include <time.h>

namespace {

// Only the pointer is kept, so the struct it points to must live until the seam is cleared.
const ptp_dev_test_seam_t* s_seam = nullptr;

// Largest seconds value add_sub_epoch_time can take; its negation also fits an int32_t.
const uint32_t MAX_STEP_SECONDS = 0x7FFFFFFF;
const uint32_t SET_COEF_MAX_DIFF_NS = 100000;

// MAC access in this layer goes to unit 0, whatever eth_num the caller passes.
durvane_api_class& mac()
{
    return ll_api.durvane[0];
}

// ms must stay below 1000, because it goes entirely into the nanosecond field. When a signal
// interrupts the sleep, nanosleep writes the remaining time back to t and the loop sleeps just
// that.
void sleep_ms(long ms)
{
    struct timespec t = {0, ms * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

ptp_int128_t to_time(uint32_t seconds, uint32_t nanoseconds)
{
    ptp_Timestamp_t ts = {seconds, static_cast<int32_t>(nanoseconds)};
    ptp_int128_t r;
    ptp_calc_conv_from_Timestamp(&r, &ts);
    return r;
}

// The 80-bit identity of a FIFO record, least significant word first.
ptp_PortIdentity_t to_identity(const uint32_t identity[3])
{
    ptp_PortIdentity_t id;
    // Words 0xAABB0001, 0x33445566, 0x1122 give clockIdentity 0x112233445566AABB and portNumber 1.
    // The upper half of the third word is masked off.
    id.clockIdentity = (uint64_t{identity[2] & 0xFFFF} << 48) | (uint64_t{identity[1]} << 16) | (identity[0] >> 16);
    id.portNumber = static_cast<uint16_t>(identity[0] & 0xFFFF);
    return id;
}

// Reads the receive FIFO until it reports empty, within a bound.
void drain_rx_fifo()
{
    uint32_t identity[3];
    uint16_t sequenceId;
    uint8_t messageType;
    uint32_t seconds, nanoseconds;
    // The bound keeps this finite when records arrive as fast as they are read. A negative result
    // counts as a read and the loop goes on.
    for (uint32_t reads = 0; reads < PTP_DEV_DRAIN_LIMIT; ++reads)
        if (mac().get_PTP_Rx(identity, &sequenceId, &messageType, &seconds, &nanoseconds) == 0)
            return;
    PTP_ERR("durvane[0] receive FIFO not empty after %u reads\n", PTP_DEV_DRAIN_LIMIT);
}

std::atomic<uint32_t> s_rcv_tod_clears{0};

// Steps by seconds and nanoseconds of the time's magnitude, forward or back.
int step_epoch(const ptp_int128_t* time, bool back)
{
    ptp_int128_t magnitude = *time;
    // A negative time turns the direction round: adding -1.5 s becomes a step back by 1 s and
    // 500000000 ns. The clamp and the sign below can then work on a magnitude.
    if (ptp_calc_is_negative(time)) {
        ptp_calc_twos_complement(&magnitude, time);
        back = !back;
    }
    ptp_Timestamp_t ts;
    ptp_calc_conv_to_Timestamp(&ts, &magnitude);
    const int32_t seconds = static_cast<int32_t>(ts.seconds > MAX_STEP_SECONDS ? MAX_STEP_SECONDS : ts.seconds);
    const int32_t nanoseconds = ts.nanoseconds;
    // Both parts carry the same sign, so they add up to one step.
    const int ret = back ? ll_api.ptp.add_sub_epoch_time(-seconds, -nanoseconds)
                         : ll_api.ptp.add_sub_epoch_time(seconds, nanoseconds);
    return ret == 0 ? PTP_RET_OK : PTP_RET_DEVICE;
}

} // namespace

int ptp_dev_kezo_open(void)
{
    ll_api.ptp.verbose = 0;
    if (!rcv_tod_queue_open()) {
        PTP_DEBUG("rcv_tod_queue_open() error\n");
        return PTP_RET_DEVICE;
    }
    double actual = 0, error = 0;
    // 10 ns per tick at 100 MHz makes the epoch advance one second per second, the rate that
    // coefficient 1.0 stands for in ptp_dev_set_coef.
    ll_api.ptp.set_epoch_timer_increment(10);
    ll_api.ptp.set_epoch_time(0, 0, 0);
    ll_api.ptp.set_epoch_timer_freq(100000000.0, &actual, &error);
    ll_api.ptp.set_lock_status(0);
    // Capture goes on last, after the epoch has been set to zero and given its nominal rate.
    mac().enable_PTP_Capture_Tx(true);
    mac().enable_PTP_Capture_Rx(true);
    return PTP_RET_OK;
}

// Closes the queue only; capture is not turned off and the epoch is left as it is.
int ptp_dev_kezo_close(void)
{
    rcv_tod_queue_close();
    return PTP_RET_OK;
}

int ptp_dev_start(void)
{
    return PTP_RET_OK;
}

void ptp_dev_stop(void) {}

// Capture is left on; what it collects meanwhile is dropped by the next ptp_dev_enable_timestamp.
void ptp_dev_disable_timestamp(void) {}

void ptp_dev_enable_timestamp(void)
{
    ptp_dev_kezo_clear_rcv_tod_buffer();
}

void ptp_dev_kezo_clear_rcv_tod_buffer(void)
{
    // The FIFO goes first: a concurrent ptp_dev_kezo_get_rcv_tod may still move records from it
    // into the queue, and the clear that follows removes those too. The count rises last, so a new
    // value means that the clear is done.
    drain_rx_fifo();
    rcv_tod_queue_clear();
    s_rcv_tod_clears.fetch_add(1);
}

uint32_t ptp_dev_kezo_rcv_tod_clears(void)
{
    return s_rcv_tod_clears.load();
}

// Polls until a record of the wanted messageType turns up, sleeping 1 ms after each miss, so a
// failing call takes at least 10 ms. tod and capturedSequenceId are written only on success.
int ptp_dev_kezo_get_snd_tod(ptp_int128_t* tod, uint8_t messageType, uint16_t sequenceId, uint32_t eth_num,
                             uint16_t* capturedSequenceId)
{
    PTP_DEBUG("ptp_dev_kezo_get_snd_tod() START msgtype=%d seqid=%d eth_num=%u\n", messageType, sequenceId, eth_num);
    if (eth_num >= DURVANE_NUM) {
        PTP_ERR("eth_num is too big. eth_num=%u DURVANE_NUM=%u\n", eth_num, DURVANE_NUM);
        return PTP_RET_DEVICE;
    }
    uint32_t identity[3] = {};
    uint16_t seq = 0;
    uint8_t type = 0;
    uint32_t seconds = 0, nanoseconds = 0;
    for (uint32_t i = 0; i < PTP_DEV_SND_TOD_POLLS; ++i) {
        const int ret = mac().get_PTP_Tx(identity, &seq, &type, &seconds, &nanoseconds);
        if (ret < 0) {
            // The read that saw the overflow emptied the FIFO; what the
            // next read brings cannot be trusted either.
            PTP_INFO("durvane[%u].get_PTP_Tx()[i=%u] overflow! reset\n", eth_num, i);
            uint32_t id[3];
            uint16_t s;
            uint8_t t;
            uint32_t sec, nsec;
            mac().get_PTP_Tx(id, &s, &t, &sec, &nsec);
        } else if (ret == 0) {
            PTP_DEBUG("durvane[%u].get_PTP_Tx()[i=%u] empty\n", eth_num, i);
        } else {
            PTP_DEBUG("durvane[%u].get_PTP_Tx()[i=%d]: ret=%d sport=0x%x:0x%x:0x%x seqid=%u msg_type=%u sec=%u "
                      "nsec=%u\n",
                      eth_num, static_cast<int>(i), ret, identity[2], identity[1], identity[0], seq, type, seconds,
                      nanoseconds);
            // A different sequenceId is logged but does not reject the record: asked for 8, a
            // record of the same type with 7 is returned as success with capturedSequenceId 7.
            if (seq != sequenceId) {
                PTP_DEBUG("Seq ID appears error!\n");
                PTP_DEBUG("Real Seq ID is %d.\n", seq);
            }
            // A record of another type has already left the FIFO and is dropped here.
            if (type == messageType) {
                PTP_DEBUG("Appropriate tx_timestamp\n");
                *tod = to_time(seconds, nanoseconds);
                *capturedSequenceId = seq;
                return PTP_RET_OK;
            }
        }
        sleep_ms(1);
    }
    return PTP_RET_BAD_MESSAGE;
}

int ptp_dev_kezo_get_rcv_tod(ptp_int128_t* tod, const ptp_PortIdentity_t* identity, uint8_t messageType,
                             uint16_t sequenceId, uint32_t eth_num)
{
    const uint32_t num = 0;
    uint32_t raw = 0;
    uint32_t id[3];
    uint16_t seq;
    uint8_t type;
    uint32_t seconds, nanoseconds;
    // Negative means overflow, zero empty, and a positive level is the number of records to read.
    const int level = mac().get_PTP_Status_Rx(&raw);
    if (level < 0) {
        PTP_NOTICE("get_PTP_Rx() overflow: durvane[%u] fifo=%d\n", num, level);
        // After an overflow one record is read and discarded, and nothing is queued in this call.
        mac().get_PTP_Rx(id, &seq, &type, &seconds, &nanoseconds);
    } else if (level > 0) {
        PTP_DEBUG("get_PTP_Rx() find data: durvane[%u] fifo=%d\n", num, level);
        for (int i = 0; i < level; ++i) {
            const int ret = mac().get_PTP_Rx(id, &seq, &type, &seconds, &nanoseconds);
            if (ret <= 0) {
                PTP_ERR("get_PTP_Rx() return err: durvane[%u] ret=%d\n", num, ret);
                break;
            }
            const ptp_PortIdentity_t source = to_identity(id);
            const ptp_Timestamp_t ts = {seconds, static_cast<int32_t>(nanoseconds)};
            // Every record is queued, not just the wanted one, so that the time stamps of other
            // messages are there when those are looked up.
            if (!rcv_tod_queue_set(&ts, &source, type, seq, 0))
                PTP_ERR("rcv_tod_queue_set() error\n");
        }
    } else {
        PTP_DEBUG("get_PTP_Rx() empty: durvane[%u]\n", num);
    }
    ptp_Timestamp_t found;
    // The lookup runs even when the FIFO gave nothing, since an earlier call may have queued this
    // time stamp.
    if (!rcv_tod_queue_get(&found, identity, messageType, sequenceId, eth_num))
        return PTP_RET_BAD_MESSAGE;
    ptp_calc_conv_from_Timestamp(tod, &found);
    return PTP_RET_OK;
}

int ptp_dev_set_coef(uint64_t coef, uint64_t* applied)
{
    const double scale = static_cast<double>(PTP_DEV_COEF_ONE);
    // A coefficient of 2^50 gives 100000000 Hz, and one larger by a millionth gives about
    // 100000100 Hz. Values near 2^50 fit a double exactly. The way back adds 0.5 to round to the
    // nearest integer.
    const double frequency = static_cast<double>(coef) * 1e8 / scale;
    double actual = 0, error = 0;
    if (ll_api.ptp.set_epoch_timer_freq(frequency, &actual, &error) != 0)
        return PTP_RET_DEVICE;
    // The media timers follow the new rate at once. Their result codes are not passed on, so a
    // timer that was not adjusted does not fail the call; print flags of 0 keep it quiet.
    ll_api.ptp.adjust_all_timer_offsets(SET_COEF_MAX_DIFF_NS, 0);
    *applied = static_cast<uint64_t>(actual * scale / 1e8 + 0.5);
    return PTP_RET_OK;
}

int ptp_dev_set_epoch(const ptp_int128_t* time)
{
    ptp_Timestamp_t ts;
    ptp_calc_conv_to_Timestamp(&ts, time);
    if (ll_api.ptp.set_epoch_time(static_cast<uint32_t>(ts.seconds), static_cast<uint32_t>(ts.nanoseconds), 0) != 0)
        return PTP_RET_DEVICE;
    return PTP_RET_OK;
}

int ptp_dev_add_epoch(const ptp_int128_t* time)
{
    return step_epoch(time, false);
}

int ptp_dev_sub_epoch(const ptp_int128_t* time)
{
    return step_epoch(time, true);
}

int ptp_dev_get_epoch(ptp_int128_t* time)
{
    if (s_seam && s_seam->get_epoch)
        return s_seam->get_epoch(time);
    return PTP_RET_NOT_SUPPORTED;
}

// This is the call that reaches the ptp object's lock status; ptp_dev_set_lock_status reports to
// the test seam only.
void ptp_dev_kezo_set_lock_stage(uint32_t stage)
{
    ll_api.ptp.set_lock_status(stage);
}

int ptp_dev_set_lock_status(uint32_t status)
{
    if (s_seam && s_seam->set_lock_status)
        return s_seam->set_lock_status(status);
    return PTP_RET_OK;
}

// PTP_DEV_PULSE_TOO_LATE can come only from a seam; without one the request succeeds at once.
int ptp_dev_set_pulse_gen(uint32_t channel, const ptp_int128_t* start, uint32_t m, uint32_t n)
{
    if (s_seam && s_seam->set_pulse_gen)
        return s_seam->set_pulse_gen(channel, start, m, n);
    return PTP_RET_OK;
}

void ptp_dev_set_test_seam(const ptp_dev_test_seam_t* seam)
{
    s_seam = seam;
}

int ptp_dev_filter_alt_master_flag(uint8_t)
{
    return PTP_RET_OK;
}

int ptp_dev_filter_domainNumber(uint8_t)
{
    return PTP_RET_OK;
}

int ptp_dev_filter_master_ip_addr(uint32_t)
{
    return PTP_RET_OK;
}

int ptp_dev_filter_own_portIdentity_for_dreq(const ptp_PortIdentity_t*)
{
    return PTP_RET_OK;
}
