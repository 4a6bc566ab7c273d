#pragma once
// libuac: the unit's USB Audio Class 1.0 host library. A context lists the
// audio devices libusb sees; a device opens into a handle; a handle streams
// isochronous audio of one AudioStreaming interface to a callback. Objects
// are handed out as shared pointers and keep their owners alive (a device
// its context, a handle its device, a stream its handle). Failures raise the
// exceptions of uac_exception.h; messages go to standard error.

#include "uac/uac_descriptors.h"
#include "uac/uac_exception.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct libusb_context;

namespace uac {

// Receives one packet's audio bytes on the libusb event thread.
using uac_stream_callback = std::function<void(const uint8_t* data, size_t length)>;

class uac_device;

class uac_stream_handle {
public:
    virtual ~uac_stream_handle() = default;
    virtual void stop() = 0;
    // 0 selects the format's first frequency.
    virtual void select_sampling_freq(uint32_t frequency) = 0;
};

class uac_device_handle {
public:
    virtual ~uac_device_handle() = default;
    virtual void close() = 0;
    virtual std::shared_ptr<uac_device> get_device() const = 0;
    virtual std::shared_ptr<uac_stream_handle> start_streaming(const uac_streaming_interface& stream,
                                                               const uac_audio_data_format& format,
                                                               uac_stream_callback callback) = 0;
    virtual std::shared_ptr<uac_stream_handle> start_streaming(const uac_streaming_interface& stream,
                                                               const uac_audio_data_format& format,
                                                               uac_stream_callback callback, int burst) = 0;
    virtual void detach() = 0;
    virtual std::string get_name() = 0;
    virtual bool is_master_muted(const uac_audio_route& route) = 0;
    virtual int16_t get_feature_master_volume(const uac_audio_route& route) = 0;
    // Prints the parsed description; null prints to standard error.
    virtual void dump(FILE* stream) = 0;
};

class uac_device {
public:
    virtual ~uac_device() = default;
    virtual uint16_t vendor_id() const = 0;
    virtual uint16_t product_id() const = 0;
    virtual std::shared_ptr<uac_device_handle> open() = 0;
    virtual std::vector<uac_audio_route> find_routes(uint16_t source_type, uint16_t sink_type) const = 0;
    virtual const uac_streaming_interface& find_stream_interface(const uac_audio_route& route) const = 0;
};

class uac_context {
public:
    virtual ~uac_context() = default;
    // Owns libusb's default context and runs its event thread.
    static std::shared_ptr<uac_context> create();
    // Uses the caller's context; the caller handles its events.
    static std::shared_ptr<uac_context> create(libusb_context* context);

    virtual std::vector<std::shared_ptr<uac_device>> get_devices() = 0;
    virtual std::shared_ptr<uac_device_handle> wrap_sys_device(intptr_t fd) = 0;
};

} // namespace uac
