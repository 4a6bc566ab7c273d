// A stream handle: one claimed AudioStreaming interface, sixteen
// isochronous transfers in flight on its endpoint, every received packet
// handed to the caller's callback on the libusb event thread.

#include "uac_impl.h"
#include "uac_log.h"

#include "usb/libusb_backend.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace uac {

namespace {
// Also the starting value of m_active, so start() has to subtract each transfer that does not get
// submitted.
constexpr int NUM_TRANSFERS = 16;
} // namespace

// A refused claim throws out of the constructor. The destructor then does not run, so an interface
// that was not claimed is not released either.
uac_stream_handle_impl::uac_stream_handle_impl(std::shared_ptr<uac_device_handle_impl> handle,
                                               uint8_t interface_number, const uac_altsetting& altsetting)
    : m_handle(std::move(handle)), m_altsetting(altsetting), m_interface(interface_number)
{
    UAC_LOG("claim AS intf(%d)", m_interface);
    const int rc = UsbBackend::ClaimInterface(m_handle->usb_handle(), m_interface);
    if (rc != LIBUSB_SUCCESS) throw usb_exception_impl("libusb_claim_interface()", rc);
    const uac_format_type_info& format = *m_altsetting.format;
    m_sampling_freq = format.default_frequency();
    // Bytes for one sample of every channel: 2-byte subframes and 2 channels give 4.
    m_frame_size = format.bSubframeSize * format.bNrChannels;
    // The quirk device drops the first sample of one channel: skipping one
    // subframe puts the channels back in order.
    m_swap_offset = m_handle->device().swaps_channels() ? format.bSubframeSize : 0;
}

// The transfers carry this object as user_data, so stop() has to wait them out before the
// interface is released and the members go.
uac_stream_handle_impl::~uac_stream_handle_impl()
{
    stop();
    UAC_LOG("Destroy stream handle and release intf(%d)", m_interface);
    if (!m_handle->usb_handle()) return;
    const int rc = UsbBackend::ReleaseInterface(m_handle->usb_handle(), m_interface);
    if (rc != LIBUSB_SUCCESS) UAC_ERR("Got error when releasing a stream: %s", UsbBackend::ErrorName(rc));
}

void uac_stream_handle_impl::select_sampling_freq(uint32_t frequency)
{
    // Zero selects the format's default. The value is only stored here; start() sends it to the
    // device, so a change made while streaming waits for the next start().
    m_sampling_freq = frequency ? frequency : m_altsetting.format->default_frequency();
}

// Each transfer carries burst packets: with wMaxPacketSize 192 and a burst of 10 its buffer holds
// 1920 bytes. An exception from the two device requests leaves m_running false, so a later stop()
// has nothing to undo.
void uac_stream_handle_impl::start(uac_stream_callback callback, int burst)
{
    m_callback = std::move(callback);
    const int total_size = m_altsetting.wMaxPacketSize * burst;
    UAC_LOG("configure iso packets: wMaxPacketSize=%d, total_size=%d", m_altsetting.wMaxPacketSize, total_size);
    if (m_altsetting.bmAttributes & 0x01) set_sampling_freq(m_sampling_freq);

    libusb_device_handle* usb = m_handle->usb_handle();
    UAC_LOG("set_altsetting %d at intf(%d) ep 0x%x", m_altsetting.bAlternateSetting, m_interface,
            m_altsetting.bEndpointAddress);
    int rc = UsbBackend::SetInterfaceAltSetting(usb, m_interface, m_altsetting.bAlternateSetting);
    if (rc != LIBUSB_SUCCESS) throw usb_exception_impl("libusb_set_interface_alt_setting()", rc);

    // Raised first: a transfer that completes while the others are still
    // being submitted is submitted again.
    m_running = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted in full before the first submit, because the event thread may already call
        // drop() while this loop runs. Counting up after each submit could let the count fall
        // below zero.
        m_active = NUM_TRANSFERS;
    }
    for (int i = 0; i < NUM_TRANSFERS; ++i) {
        libusb_transfer* transfer = UsbBackend::AllocTransfer(burst);
        auto* buffer = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(total_size), 1));
        // Preset so that a failed allocation takes the same branch as a refused submit.
        rc = LIBUSB_ERROR_NO_MEM;
        if (transfer && buffer) {
            libusb_fill_iso_transfer(transfer, usb, m_altsetting.bEndpointAddress, buffer, total_size, burst, cb, this,
                                     UAC_TRANSFER_TIMEOUT_MS);
            // Gives each packet a fixed slot of wMaxPacketSize bytes; completed() walks the buffer
            // by these lengths.
            libusb_set_iso_packet_lengths(transfer, m_altsetting.wMaxPacketSize);
            rc = UsbBackend::SubmitTransfer(transfer);
        }
        UAC_LOG("submit transfer %d... %s", i, UsbBackend::ErrorName(rc));
        if (rc != LIBUSB_SUCCESS) {
            // This transfer is not in flight, so no callback will drop it: it is freed and
            // uncounted here. The stream goes on with fewer transfers as long as one was
            // submitted.
            std::free(buffer);
            UsbBackend::FreeTransfer(transfer);
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_active;
            continue;
        }
        m_transfers.push_back(transfer);
    }
    if (m_transfers.empty()) {
        m_running = false;
        UsbBackend::SetInterfaceAltSetting(usb, m_interface, 0);
        throw std::runtime_error("No transfers submitted!");
    }
}

// The flag falls first so that resubmit() stops sending transfers back, then the cancelled ones
// come back through cb() and drop(). The wait needs the event thread to run those callbacks, so
// calling this from the stream callback would block it for good.
void uac_stream_handle_impl::stop()
{
    if (!m_running) return;
    UAC_LOG("Stop stream intf(%d), altsetting=%d", m_interface, m_altsetting.bAlternateSetting);
    m_running = false;
    for (libusb_transfer* transfer : m_transfers) UsbBackend::CancelTransfer(transfer);
    if (m_handle->usb_handle()) UsbBackend::SetInterfaceAltSetting(m_handle->usb_handle(), m_interface, 0);
    if (m_transfers.empty()) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_active is tested under the mutex, so a last drop() that came before the wait is not
    // missed. Only at zero may the buffers be freed.
    m_idle.wait(lock, [this] { return m_active == 0; });
    UAC_LOG("Free up transfers..");
    for (libusb_transfer* transfer : m_transfers) {
        std::free(transfer->buffer);
        transfer->buffer = nullptr;
        UsbBackend::FreeTransfer(transfer);
    }
    m_transfers.clear();
}

// Each completion ends either in a successful submit or in one drop(), which keeps m_active equal
// to the transfers still in flight.
void LIBUSB_CALL uac_stream_handle_impl::cb(libusb_transfer* transfer)
{
    auto* self = static_cast<uac_stream_handle_impl*>(transfer->user_data);
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        self->completed(transfer);
        self->resubmit(transfer);
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        self->resubmit(transfer);
        break;
    default:
        UAC_LOG("finish transfer due to %s", UsbBackend::ErrorName(transfer->status));
        self->drop(transfer);
        break;
    }
}

void uac_stream_handle_impl::completed(libusb_transfer* transfer)
{
    size_t offset = 0;
    for (int i = 0; i < transfer->num_iso_packets; ++i) {
        const libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
        const size_t at = offset;
        // Advances by the requested length, not the received one, and before the skip below: if
        // packet 0 has a slot of 192 bytes and received 180, packet 1 still starts at 192.
        offset += packet.length;
        if (packet.status != LIBUSB_TRANSFER_COMPLETED || packet.actual_length == 0) continue;
        const uint8_t* data = transfer->buffer + at;
        int length = static_cast<int>(std::min(packet.actual_length, packet.length));
        // Takes the one-time offset off the front of the data. With 2 pending and 192 received,
        // the callback gets 190 bytes and nothing stays pending; a packet shorter than the offset
        // leaves the rest to the next one. A failed exchange reloads pending and tries again.
        int pending = m_swap_offset.load();
        while (pending > 0) {
            const int skip = std::min(pending, length);
            if (m_swap_offset.compare_exchange_weak(pending, pending - skip)) {
                data += skip;
                length -= skip;
                UAC_LOG("SWAP CHANNELS packet %d actual_len=%d offset=%d", i, length, skip);
                break;
            }
        }
        if (m_callback) m_callback(data, static_cast<size_t>(length));
    }
}

void uac_stream_handle_impl::resubmit(libusb_transfer* transfer)
{
    // While stopping, the error code stands in for a submit, so the transfer is dropped instead of
    // going back in flight.
    const int rc = m_running ? UsbBackend::SubmitTransfer(transfer) : LIBUSB_ERROR_INTERRUPTED;
    if (rc == LIBUSB_SUCCESS) return;
    UAC_LOG("on time out: submit transfer... %s", UsbBackend::ErrorName(rc));
    drop(transfer);
}

// Only uncounts the transfer; it stays in m_transfers until stop() frees it. Notifying under the
// mutex keeps the waiting stop(), after which the object may be destroyed, from going on before
// m_idle is done with.
void uac_stream_handle_impl::drop(libusb_transfer*)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    UAC_LOG("drop transfer... %d", m_active);
    --m_active;
    m_idle.notify_all();
}

int uac_stream_handle_impl::set_sampling_freq(uint32_t frequency)
{
    UAC_LOG("set_sampling_freq (%d)", static_cast<int>(frequency));
    // Three bytes, lowest first: 48000 is 0xBB80 and goes out as 80 BB 00.
    unsigned char data[3] = {static_cast<unsigned char>(frequency & 0xFF),
                             static_cast<unsigned char>((frequency >> 8) & 0xFF),
                             static_cast<unsigned char>((frequency >> 16) & 0xFF)};
    const int rc = UsbBackend::ControlTransfer(m_handle->usb_handle(), 0x22, 0x01, 0x0100,
                                               m_altsetting.bEndpointAddress, data, 3, UAC_TRANSFER_TIMEOUT_MS);
    if (rc < 0) throw usb_exception_impl("set_sampling_freq()", rc);
    return rc;
}

int uac_stream_handle_impl::get_sampling_freq()
{
    unsigned char data[3] = {0, 0, 0};
    const int rc = UsbBackend::ControlTransfer(m_handle->usb_handle(), 0xA2, 0x81, 0x0100,
                                               m_altsetting.bEndpointAddress, data, 3, UAC_TRANSFER_TIMEOUT_MS);
    if (rc < 0) throw usb_exception_impl("get_sampling_freq()", rc);
    // Puts the bytes together in the order set_sampling_freq() sends them: 80 BB 00 gives 128 +
    // 187 * 256 = 48000.
    const int frequency = data[0] | (data[1] << 8) | (data[2] << 16);
    UAC_LOG("get_sampling_freq (%d)", frequency);
    return frequency;
}

} // namespace uac
