/*
 * Declares the concrete classes, which hold each other by shared_ptr in one direction: a stream
 * handle holds its device handle, that holds its device, and the device holds the context.
 * Whichever pointer a caller drops first, the objects underneath a stream therefore stay alive. A
 * device is parsed once, in its constructor, and the handles read that description afterwards.
 * wrapHandle() turns an open USB handle into a device handle, and start_streaming() on that
 * creates the stream handle. Classes deriving from enable_shared_from_this must be owned by a
 * shared_ptr before they pass themselves on.
 */
#pragma once
// The implementations behind the library's interfaces.

#include "uac/uac.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace uac {

class uac_context_impl : public uac_context, public std::enable_shared_from_this<uac_context_impl> {
public:
    explicit uac_context_impl(libusb_context* context);
    ~uac_context_impl() override;
    std::vector<std::shared_ptr<uac_device>> get_devices() override;
    std::shared_ptr<uac_device_handle> wrap_sys_device(intptr_t fd) override;
    libusb_context* usb_context() const { return m_context; }

private:
    void event_loop();

    libusb_context* m_context;
    bool m_owned;
    bool m_initialised = true;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
};

class uac_device_impl : public uac_device, public std::enable_shared_from_this<uac_device_impl> {
public:
    uac_device_impl(std::shared_ptr<uac_context_impl> context, libusb_device* device);
    ~uac_device_impl() override;
    uint16_t vendor_id() const override;
    uint16_t product_id() const override;
    std::shared_ptr<uac_device_handle> open() override;
    std::vector<uac_audio_route> find_routes(uint16_t source_type, uint16_t sink_type) const override;
    const uac_streaming_interface& find_stream_interface(const uac_audio_route& route) const override;

    std::shared_ptr<uac_device_handle> wrapHandle(libusb_device_handle* handle);
    // m_control is never null here: uac_scan_device() throws when it finds no AudioControl
    // interface, and then no device object exists. The reference lives as long as the device.
    const uac_audio_control& description() const { return *m_control; }
    // True for the devices recognised by fix_device_quirks(), whose streams start one sample off.
    bool swaps_channels() const { return m_quirk; }

private:
    void fix_device_quirks();
    libusb_device_descriptor descriptor() const;

    // Counted reference, taken in the constructor and given back in the destructor.
    libusb_device* m_device;
    std::shared_ptr<uac_context_impl> m_context;
    std::shared_ptr<uac_audio_control> m_control;
    bool m_quirk = false;
};

// Owns the USB handle and the claim on the AudioControl interface. Methods that talk to the device
// test m_handle first, as close() and detach() can clear it while streams or callers still hold
// this object.
class uac_device_handle_impl : public uac_device_handle, public std::enable_shared_from_this<uac_device_handle_impl> {
public:
    uac_device_handle_impl(libusb_device_handle* handle, std::shared_ptr<uac_device_impl> device);
    ~uac_device_handle_impl() override;
    void close() override;
    std::shared_ptr<uac_device> get_device() const override;
    std::shared_ptr<uac_stream_handle> start_streaming(const uac_streaming_interface& stream,
                                                       const uac_audio_data_format& format,
                                                       uac_stream_callback callback) override;
    std::shared_ptr<uac_stream_handle> start_streaming(const uac_streaming_interface& stream,
                                                       const uac_audio_data_format& format,
                                                       uac_stream_callback callback, int burst) override;
    void detach() override;
    std::string get_name() override;
    bool is_master_muted(const uac_audio_route& route) override;
    int16_t get_feature_master_volume(const uac_audio_route& route) override;
    void dump(FILE* stream) override;

    std::string getString(uint8_t index);
    // Null after close(), or after detach() found the device gone.
    libusb_device_handle* usb_handle() const { return m_handle; }
    const uac_device_impl& device() const { return *m_device; }

private:
    // GET_CUR of a master control of the unit feeding the route's output terminal.
    int read_feature(const uac_audio_route& route, uint8_t selector, uint8_t* data, uint16_t length,
                     const char* operation);

    libusb_device_handle* m_handle;
    std::shared_ptr<uac_device_impl> m_device;
};

class uac_stream_handle_impl : public uac_stream_handle {
public:
    uac_stream_handle_impl(std::shared_ptr<uac_device_handle_impl> handle, uint8_t interface_number,
                           const uac_altsetting& altsetting);
    ~uac_stream_handle_impl() override;
    void stop() override;
    void select_sampling_freq(uint32_t frequency) override;

    void start(uac_stream_callback callback, int burst);
    int set_sampling_freq(uint32_t frequency);
    int get_sampling_freq();

private:
    static void LIBUSB_CALL cb(libusb_transfer* transfer);
    void completed(libusb_transfer* transfer);
    void resubmit(libusb_transfer* transfer);
    void drop(libusb_transfer* transfer);

    // Keeps the USB handle's owner alive for as long as the stream exists.
    std::shared_ptr<uac_device_handle_impl> m_handle;
    // A copy, so the stream does not depend on the uac_streaming_interface it was started from.
    uac_altsetting m_altsetting;
    uint8_t m_interface;
    uac_stream_callback m_callback;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_active = 0;
    int m_frame_size;
    std::atomic<int> m_swap_offset;
    uint32_t m_sampling_freq;
    std::atomic<bool> m_running{false};
    std::vector<libusb_transfer*> m_transfers;
};

// Control transfers wait at most this long (as the streams' transfers).
constexpr unsigned UAC_TRANSFER_TIMEOUT_MS = 1000;

} // namespace uac
