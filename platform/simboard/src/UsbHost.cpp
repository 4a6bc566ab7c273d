/*
 * Simulates a USB host in memory and answers libusb-style calls from the descriptors of the
 * plugged devices. Plug and Unplug go through State::Add and State::Remove, which update the
 * kernel's view and queue hotplug events; SubmitTransfer queues transfers. HandleEventsTimeout
 * later delivers both, running the callbacks after it released the lock. The shared data sits in
 * State behind one non-recursive mutex, so a method that holds it must not call another that takes
 * it. Device pointers given out stay valid after unplugging, until Reset.
 */
#include "simboard/UsbHost.h"

#include "UsbCamera.h"
#include "UsbKernelView.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>

namespace SimBoard {

namespace {

using Clock = std::chrono::steady_clock;

// One plugging of a device. Plugging at the same bus id again makes a new Device, so recorded
// requests, rates and queued input do not carry over.
struct Device {
    std::string busId;
    UsbDeviceSpec spec;
    // Cleared by Remove and not set again. The object stays in the list, so holders of old
    // pointers find it here and get LIBUSB_ERROR_NO_DEVICE.
    bool present = true;
    bool usable = true; // libusb sees it
    int resets = 0;
    // Counted for callers, but reaching zero frees nothing; Reset ends a device's life.
    int refs = 0;
    // When not 0, Open returns this instead of a handle.
    int openError = 0;
    uint8_t bus = 1;
    uint8_t address = 1;
    bool muted = false;
    int16_t volume = 0;
    // Sampling frequency by endpoint. Only the endpoints of the spec's audio sources have an
    // entry, and ControlTransfer relies on that to refuse the others.
    std::map<uint8_t, uint32_t> rates;
    // Samples generated so far by endpoint. The count runs on across transfers so that the sine
    // has no jump between them.
    std::map<uint8_t, uint64_t> toneSamples;
    std::vector<UsbControlRequest> requests;
    std::vector<int> submitted;
    int submittedPackets = 0;
    // Made on the first call of NodeDescriptor, closed by Reset; -1 until then.
    int nodeFd = -1;
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> input; // interrupt IN endpoint -> queued reports
    std::shared_ptr<UsbRemoteInput> remote;
    std::vector<int> watchers; // eventfds signalled on input and unplugging
    std::unique_ptr<UsbCamera> camera; // a UVC device's own, at the port

    // Adds one to the counter of each eventfd, which takes writes of 8 bytes. The descriptors
    // belong to whoever called Watch and are not closed here.
    void Signal() const
    {
        for (int fd : watchers) {
            const uint64_t one = 1;
            (void)::write(fd, &one, sizeof one);
        }
    }
};

// What a libusb_device_handle points to. Claims and alternate settings belong to the handle, so
// they go when it is closed.
struct Handle {
    Device* device = nullptr;
    std::set<int> claimed;
    std::map<int, int> alt;
};

// A configuration descriptor as libusb lays it out, with the storage its
// pointers refer to. Every extra block is its own allocation of exactly its
// length.
struct Config {
    libusb_config_descriptor desc{};
    std::vector<libusb_interface> interfaces;
    // The outer containers are lists because their elements do not move when more are added, and
    // the descriptors keep pointers into the inner vectors.
    std::list<std::vector<libusb_interface_descriptor>> alts;
    std::list<std::vector<libusb_endpoint_descriptor>> endpoints;
    std::list<std::vector<unsigned char>> extras;
};

// A submitted transfer. HandleEventsTimeout finishes it once due has passed; cancelling and
// unplugging just move due to the present.
struct Pending {
    libusb_transfer* transfer;
    Device* device;
    Clock::time_point due;
    bool cancelled = false;
};

struct Hotplug {
    libusb_context* context;
    int events;
    int vendor, product, deviceClass;
    libusb_hotplug_callback_fn callback;
    void* userData;
};

// Holds the registration's number and not a copy of it, so an event whose callback was
// deregistered meanwhile is dropped at delivery.
struct HotplugEvent {
    int handle;
    Device* device;
    libusb_hotplug_event event;
};

// Low byte first: 34 12 gives 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The libusb types are opaque to callers, so their pointers simply carry the address of a Device.
Device* AsDevice(libusb_device* d) { return reinterpret_cast<Device*>(d); }
libusb_device* AsLibusb(Device* d) { return reinterpret_cast<libusb_device*>(d); }

// Splits the bytes [begin, end) of a configuration into libusb's layout;
// stops at the first descriptor that is short or overruns the data (what is
// left of it goes to the current extra block, as the bytes stand).
std::unique_ptr<Config> ParseConfig(const std::vector<uint8_t>& bytes)
{
    // Too few bytes for a configuration header, or another descriptor type, gives nullptr, which
    // GetConfigDescriptor reports as an I/O error.
    if (bytes.size() < LIBUSB_DT_CONFIG_SIZE || bytes[1] != LIBUSB_DT_CONFIG)
        return nullptr;
    auto config = std::make_unique<Config>();
    libusb_config_descriptor& c = config->desc;
    c.bLength = bytes[0];
    c.bDescriptorType = bytes[1];
    c.wTotalLength = Le16(&bytes[2]);
    c.bNumInterfaces = bytes[4];
    c.bConfigurationValue = bytes[5];
    c.iConfiguration = bytes[6];
    c.bmAttributes = bytes[7];
    c.MaxPower = bytes[8];
    // The declared total is kept between the header size and the bytes there are: for 200 bytes, a
    // total of 60 ends at 60, one of 500 at 200 and one of 0 at 9.
    const size_t end = std::min<size_t>(bytes.size(), std::max<size_t>(c.wTotalLength, LIBUSB_DT_CONFIG_SIZE));

    // First pass: which descriptor starts where, and what kind it is.
    struct Item { size_t at, length; uint8_t type; };
    std::vector<Item> items;
    size_t at = std::max<size_t>(c.bLength, 2);
    while (at + 2 <= end) {
        const size_t length = bytes[at];
        // A length of 0 would keep the loop at the same place for ever, and 1 does not even cover
        // the type byte.
        if (length < 2) break;
        // The last descriptor is cut to the data. With end at 40, one at 35 that claims 9 bytes
        // becomes an item of 5, and the walk ends after it.
        items.push_back({at, std::min(length, end - at), bytes[at + 1]});
        if (length > end - at) break;
        at += length;
    }

    // Interfaces in order of first appearance; alternate settings in order.
    std::vector<std::vector<libusb_interface_descriptor>> byInterface;
    // The position of an interface number in this list is its index in byInterface and eps.
    // Interfaces 0, 1, 1, 3 give numbers 0, 1, 3, and interface 3 has index 2.
    std::vector<int> numbers;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> eps;
    // Bytes of descriptors libusb does not break down, gathered until the next interface or
    // endpoint starts. They belong to the descriptor before them, which owner names.
    std::vector<unsigned char> pending;
    enum { NONE, CONFIG, INTF, EP } owner = CONFIG;
    auto flushExtra = [&](const unsigned char** extra, int* extraLength) {
        if (pending.empty()) return;
        config->extras.push_back(pending);
        *extra = config->extras.back().data();
        *extraLength = static_cast<int>(pending.size());
        pending.clear();
    };
    int cur = -1;
    // Hands the gathered bytes to their owner. It has to run before a new interface or endpoint is
    // added, since it finds the owner through back(); called later, it would attach them to the
    // newcomer.
    std::function<void()> closeOwner = [&]() {
        if (pending.empty()) return;
        if (owner == CONFIG)
            flushExtra(&c.extra, &c.extra_length);
        else if (owner == INTF)
            flushExtra(&byInterface[cur].back().extra, &byInterface[cur].back().extra_length);
        else if (owner == EP)
            flushExtra(&eps[cur].back().back().extra, &eps[cur].back().back().extra_length);
        pending.clear();
    };
    for (const Item& item : items) {
        const uint8_t* p = &bytes[item.at];
        if (item.type == LIBUSB_DT_INTERFACE && item.length >= LIBUSB_DT_INTERFACE_SIZE) {
            closeOwner();
            libusb_interface_descriptor d{};
            d.bLength = p[0];
            d.bDescriptorType = p[1];
            d.bInterfaceNumber = p[2];
            d.bAlternateSetting = p[3];
            d.bNumEndpoints = 0; // counted below
            d.bInterfaceClass = p[5];
            d.bInterfaceSubClass = p[6];
            d.bInterfaceProtocol = p[7];
            d.iInterface = p[8];
            auto found = std::find(numbers.begin(), numbers.end(), p[2]);
            if (found == numbers.end()) {
                numbers.push_back(p[2]);
                byInterface.emplace_back();
                eps.emplace_back();
                found = numbers.end() - 1;
            }
            // A second alternate setting finds its number in the list and joins the entry of the
            // first, even if other interfaces came in between.
            cur = static_cast<int>(found - numbers.begin());
            byInterface[cur].push_back(d);
            eps[cur].emplace_back();
            owner = INTF;
        } else if (item.type == LIBUSB_DT_ENDPOINT && item.length >= LIBUSB_DT_ENDPOINT_SIZE && cur >= 0) {
            closeOwner();
            libusb_endpoint_descriptor e{};
            e.bLength = p[0];
            e.bDescriptorType = p[1];
            e.bEndpointAddress = p[2];
            e.bmAttributes = p[3];
            e.wMaxPacketSize = Le16(p + 4);
            e.bInterval = p[6];
            // Endpoint descriptors of the audio class have two bytes more than the standard seven.
            // For shorter ones these fields stay 0.
            if (item.length >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE) {
                e.bRefresh = p[7];
                e.bSynchAddress = p[8];
            }
            eps[cur].back().push_back(e);
            byInterface[cur].back().bNumEndpoints++;
            owner = EP;
        } else {
            // Class-specific descriptors end up here, as do interfaces and endpoints too short for
            // their type and endpoints that come before any interface.
            pending.insert(pending.end(), p, p + item.length);
        }
    }
    closeOwner();
    (void)NONE;

    // The pointers are set only now that the vectors have stopped growing, since growth may move
    // their elements. Each endpoint list goes into its final place first, then the alternate
    // setting that points to it.
    for (size_t i = 0; i < byInterface.size(); ++i) {
        for (size_t a = 0; a < byInterface[i].size(); ++a) {
            config->endpoints.push_back(eps[i][a]);
            byInterface[i][a].endpoint = config->endpoints.back().empty() ? nullptr : config->endpoints.back().data();
        }
        config->alts.push_back(byInterface[i]);
        libusb_interface intf{};
        intf.altsetting = config->alts.back().data();
        intf.num_altsetting = static_cast<int>(config->alts.back().size());
        config->interfaces.push_back(intf);
    }
    // The number of interfaces found replaces the declared one, so a caller that counts up to it
    // stays inside the array.
    c.bNumInterfaces = static_cast<uint8_t>(config->interfaces.size());
    c.interface = config->interfaces.empty() ? nullptr : config->interfaces.data();
    return config;
}

} // namespace

// Everything the host knows. The methods here take no lock themselves; UsbHost calls them with the
// mutex held.
struct UsbHost::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::list<std::unique_ptr<Device>> devices; // unplugged ones stay until Reset
    std::list<std::unique_ptr<Handle>> handles;  // closed ones leave; forgotten ones stay until Reset
    // Owns the descriptors given to callers, by the address they received, until
    // FreeConfigDescriptor or Reset.
    std::map<libusb_config_descriptor*, std::unique_ptr<Config>> configs;
    std::list<Pending> pending;
    std::map<int, Hotplug> hotplugs;
    std::list<HotplugEvent> hotplugEvents;
    int nextHotplug = 1;
    uint8_t nextAddress = 1;
    // The address of an element is the context itself, which is why this is a list: other contexts
    // coming and going do not move it.
    std::list<int> contexts; // tokens of contexts made by Init
    // The port's VBUS, and the devices plugged into the port that wait for it.
    bool powered = true;
    std::map<std::string, UsbDeviceSpec> unpowered;
    // Deregistrations not yet seen by an event handler of their context: as
    // in libusb, they end the next (or the current) wait for events.
    std::map<libusb_context*, int> wakes;

    // Searches from the newest, so a device plugged again hides its departed predecessor. The
    // result may itself have departed; callers for whom that matters check present.
    Device* Find(const std::string& busId) const
    {
        for (auto it = devices.rbegin(); it != devices.rend(); ++it)
            if ((*it)->busId == busId) return it->get();
        return nullptr;
    }
    // Compares addresses without following h, so a handle that was closed already gives nullptr
    // and does no harm.
    Handle* FindHandle(libusb_device_handle* h) const
    {
        for (const auto& handle : handles)
            if (reinterpret_cast<libusb_device_handle*>(handle.get()) == h) return handle.get();
        return nullptr;
    }
    // Devices on the virtual host controller of USB/IP are not on the port.
    static bool OnPort(const std::string& busId) { return std::atoi(busId.c_str()) != VHCI_BUS; }

    // The kernel adds a device and libusb reports it (unless it is stuck).
    void Add(const std::string& busId, const UsbDeviceSpec& spec, bool usable, std::shared_ptr<UsbRemoteInput> remote)
    {
        auto device = std::make_unique<Device>();
        device->busId = busId;
        device->spec = spec;
        device->bus = static_cast<uint8_t>(std::atoi(busId.c_str()));
        // Incremented before use, so the first device gets address 2. Every plugging takes a new
        // one, also at the same bus id.
        device->address = ++nextAddress;
        device->usable = usable;
        device->remote = std::move(remote);
        for (const UsbAudioSource& source : spec.sources)
            device->rates[source.endpoint] = source.rate;
        // Only a local device whose first configuration describes a video stream with at least one
        // format gets a camera. A remote device sends its own data.
        UvcStreaming::Interface streaming;
        if (!device->remote && !spec.configurations.empty() &&
            UvcStreaming::Parse(spec.configurations.front(), &streaming) && !streaming.formats.empty())
            device->camera = std::make_unique<UsbCamera>(streaming);
        // The kernel's view comes before the hotplug event, so a callback that looks for the
        // device's files does so after they were published.
        UsbKernelView::Publish(busId, spec, device->bus, device->address, device->remote);
        devices.push_back(std::move(device));
        QueueHotplug(devices.back().get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    }
    // The kernel removes a present device and libusb reports its departure.
    void Remove(Device* device)
    {
        device->present = false;
        UsbKernelView::Withdraw(device->busId, device->spec, device->bus, device->address);
        // Transfers under way become due at once, and HandleEventsTimeout then ends them with
        // LIBUSB_TRANSFER_NO_DEVICE.
        for (Pending& p : pending)
            if (p.device == device) p.due = Clock::now();
        QueueHotplug(device, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
        device->Signal();
    }

    // Queues one event for each registration that matches. The callbacks cannot run here because
    // the mutex is held and they may call UsbHost.
    void QueueHotplug(Device* device, libusb_hotplug_event event)
    {
        if (!device->usable) return;
        const libusb_device_descriptor d = DeviceDescriptor(device);
        for (const auto& [id, h] : hotplugs) {
            if (!(h.events & event)) continue;
            if (h.vendor != LIBUSB_HOTPLUG_MATCH_ANY && h.vendor != d.idVendor) continue;
            if (h.product != LIBUSB_HOTPLUG_MATCH_ANY && h.product != d.idProduct) continue;
            if (h.deviceClass != LIBUSB_HOTPLUG_MATCH_ANY && h.deviceClass != d.bDeviceClass) continue;
            hotplugEvents.push_back({id, device, event});
        }
        // Wakes the waiters even if no registration matched: InterruptTransfer sleeps on the same
        // condition and has to notice a departure.
        wake.notify_all();
    }
    // A spec with too few bytes gives a descriptor of zeros.
    static libusb_device_descriptor DeviceDescriptor(const Device* device)
    {
        libusb_device_descriptor d{};
        const auto& b = device->spec.device;
        if (b.size() < LIBUSB_DT_DEVICE_SIZE) return d;
        d.bLength = b[0];
        d.bDescriptorType = b[1];
        d.bcdUSB = Le16(&b[2]);
        d.bDeviceClass = b[4];
        d.bDeviceSubClass = b[5];
        d.bDeviceProtocol = b[6];
        d.bMaxPacketSize0 = b[7];
        d.idVendor = Le16(&b[8]);
        d.idProduct = Le16(&b[10]);
        d.bcdDevice = Le16(&b[12]);
        d.iManufacturer = b[14];
        d.iProduct = b[15];
        d.iSerialNumber = b[16];
        d.bNumConfigurations = b[17];
        return d;
    }
};

UsbHost& UsbHost::Instance()
{
    static UsbHost host;
    return host;
}

UsbHost::UsbHost() : m_State(new State) {}

// False when the bus id is taken, by a present device or by one waiting for power. On an unpowered
// port the spec is only stored, yet the call succeeds; the device appears when SetPortPower turns
// the port on.
bool UsbHost::Plug(const std::string& busId, const UsbDeviceSpec& spec, Plugged how,
                   std::shared_ptr<UsbRemoteInput> remote)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (Device* old = m_State->Find(busId); (old && old->present) || m_State->unpowered.count(busId))
        return false;
    if (State::OnPort(busId) && !m_State->powered) {
        m_State->unpowered[busId] = spec;
        return true;
    }
    m_State->Add(busId, spec, how == Plugged::Usable, std::move(remote));
    return true;
}

// A device waiting for power is just forgotten, as nobody was told of it. An unknown or departed
// one is ignored.
void UsbHost::Unplug(const std::string& busId)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (m_State->unpowered.erase(busId)) return;
    Device* device = m_State->Find(busId);
    if (!device || !device->present) return;
    m_State->Remove(device);
}

// Power off removes the devices on the port but remembers their specs; power on adds them as new
// ones. Those on the USB/IP bus are left alone, and setting the present state again does nothing.
void UsbHost::SetPortPower(bool on)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (on == m_State->powered) return;
    m_State->powered = on;
    if (!on) {
        for (auto& device : m_State->devices)
            if (device->present && State::OnPort(device->busId)) {
                // Remove leaves the device in the list, so the loop may go on over it.
                m_State->unpowered[device->busId] = device->spec;
                m_State->Remove(device.get());
            }
        return;
    }
    // Powered again, each enumerates afresh: a new address, and one that
    // was stuck in its enumeration gets through this time.
    const std::map<std::string, UsbDeviceSpec> waiting = std::move(m_State->unpowered);
    m_State->unpowered.clear();
    for (const auto& [busId, spec] : waiting)
        m_State->Add(busId, spec, true, nullptr);
}

bool UsbHost::PortPowered() const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    return m_State->powered;
}

// Invalidates all device, handle and configuration pointers given out. Contexts stay, since their
// owners still have to pass them to Exit, and the address counter runs on.
void UsbHost::Reset()
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    // Transfers under way are freed without a callback, whatever their flags say, so their
    // submitter must not free them again. FreeTransfer takes no lock, which allows the call here.
    for (Pending& p : m_State->pending)
        FreeTransfer(p.transfer);
    m_State->pending.clear();
    for (auto& device : m_State->devices) {
        if (device->nodeFd >= 0) ::close(device->nodeFd);
        if (device->present) UsbKernelView::Withdraw(device->busId, device->spec, device->bus, device->address);
    }
    m_State->devices.clear();
    m_State->handles.clear();
    m_State->configs.clear();
    m_State->hotplugs.clear();
    m_State->hotplugEvents.clear();
    m_State->wakes.clear();
    m_State->powered = true;
    m_State->unpowered.clear();
}

// Applies to the device plugged at the moment; 0 lets it open again, and a later plugging starts
// without the error.
void UsbHost::FailOpen(const std::string& busId, int libusbError)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (Device* device = m_State->Find(busId)) device->openError = libusbError;
}

void UsbHost::SetMute(const std::string& busId, bool muted)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (Device* device = m_State->Find(busId)) device->muted = muted;
}

void UsbHost::SetVolume(const std::string& busId, int16_t volume)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (Device* device = m_State->Find(busId)) device->volume = volume;
}

// Returns a copy, and also works after unplugging, until another device takes the bus id or Reset
// runs.
std::vector<UsbControlRequest> UsbHost::Requests(const std::string& busId) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    return device ? device->requests : std::vector<UsbControlRequest>{};
}

uint32_t UsbHost::SamplingFrequency(const std::string& busId, uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    if (!device) return 0;
    auto it = device->rates.find(endpoint);
    return it == device->rates.end() ? 0 : it->second;
}

// For an unknown bus id device is null, which no handle has, so the answer is false.
bool UsbHost::Claimed(const std::string& busId, int interfaceNumber) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    for (const auto& h : m_State->handles)
        if (h->device == device && h->claimed.count(interfaceNumber)) return true;
    return false;
}

// 0 stands both for a setting that was never chosen and for an unknown device, and it is also the
// setting an interface starts with in USB.
int UsbHost::AltSetting(const std::string& busId, int interfaceNumber) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    for (const auto& h : m_State->handles)
        if (h->device == device && h->alt.count(interfaceNumber)) return h->alt.at(interfaceNumber);
    return 0;
}

std::vector<int> UsbHost::SubmittedLengths(const std::string& busId) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    return device ? device->submitted : std::vector<int>{};
}

int UsbHost::SubmittedPackets(const std::string& busId) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    return device ? device->submittedPackets : 0;
}

// A cancelled transfer still counts until HandleEventsTimeout has taken it out.
int UsbHost::InFlight(const std::string& busId) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    return static_cast<int>(std::count_if(m_State->pending.begin(), m_State->pending.end(),
                                          [&](const Pending& p) { return p.device == device; }));
}

std::string UsbHost::SysfsPath(const std::string& busId) { return UsbKernelView::DevicePath(busId); }

// Answers like a system call, with -1 and errno set. The device is not unplugged by it: only its
// count goes up, which Resets reads.
int UsbHost::ResetNode(const std::string& boardNode)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    for (auto& device : m_State->devices)
        if (device->present && UsbKernelView::NodePath(device->bus, device->address) == boardNode) {
            device->resets++;
            return 0;
        }
    errno = ENODEV;
    return -1;
}

int UsbHost::Resets(const std::string& busId) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    return device ? device->resets : 0;
}

// The descriptor stands for the opened device node, and WrapSysDevice recognises the device by it.
// Repeated calls return the same one; the host owns it, so callers must not close it.
int UsbHost::NodeDescriptor(const std::string& busId)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Device* device = m_State->Find(busId);
    if (!device) return -1;
    if (device->nodeFd < 0) device->nodeFd = ::eventfd(0, EFD_CLOEXEC);
    return device->nodeFd;
}

// A caller that passes null gets no context of its own, and Exit with null accordingly does
// nothing.
int UsbHost::Init(libusb_context** context)
{
    if (context) {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        m_State->contexts.push_back(0);
        *context = reinterpret_cast<libusb_context*>(&m_State->contexts.back());
    }
    return LIBUSB_SUCCESS;
}

void UsbHost::Exit(libusb_context* context)
{
    if (!context) return;
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->contexts.remove_if([&](const int& token) { return reinterpret_cast<const libusb_context*>(&token) == context; });
}

// Lists usable devices in the order they were plugged and takes a reference on each. The extra
// zeroed entry ends the array, and FreeDeviceList stops there.
ssize_t UsbHost::GetDeviceList(libusb_context*, libusb_device*** list)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    std::vector<Device*> present;
    for (auto& device : m_State->devices)
        if (device->present && device->usable) present.push_back(device.get());
    auto** out = static_cast<libusb_device**>(std::calloc(present.size() + 1, sizeof(libusb_device*)));
    if (!out) return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < present.size(); ++i) {
        present[i]->refs++;
        out[i] = AsLibusb(present[i]);
    }
    *list = out;
    return static_cast<ssize_t>(present.size());
}

void UsbHost::FreeDeviceList(libusb_device** list, int unrefDevices)
{
    if (!list) return;
    // No lock is held here because UnrefDevice takes it for each device.
    if (unrefDevices)
        for (libusb_device** d = list; *d; ++d) UnrefDevice(*d);
    std::free(list);
}

libusb_device* UsbHost::RefDevice(libusb_device* device)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    AsDevice(device)->refs++;
    return device;
}

void UsbHost::UnrefDevice(libusb_device* device)
{
    if (!device) return;
    std::lock_guard<std::mutex> lock(m_State->mutex);
    AsDevice(device)->refs--;
}

int UsbHost::GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (AsDevice(device)->spec.device.size() < LIBUSB_DT_DEVICE_SIZE) return LIBUSB_ERROR_IO;
    *descriptor = State::DeviceDescriptor(AsDevice(device));
    return LIBUSB_SUCCESS;
}

// The first configuration counts as the active one; nothing here switches to another.
int UsbHost::GetActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** config)
{
    return GetConfigDescriptor(device, 0, config);
}

// Every call parses the bytes anew and returns a separate copy, so each result needs its own
// FreeConfigDescriptor.
int UsbHost::GetConfigDescriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* d = AsDevice(device);
    if (index >= d->spec.configurations.size()) return LIBUSB_ERROR_NOT_FOUND;
    std::unique_ptr<Config> parsed = ParseConfig(d->spec.configurations[index]);
    if (!parsed) return LIBUSB_ERROR_IO;
    *config = &parsed->desc;
    // Moving the owner into the map does not move the Config, so the address just given out stays
    // right.
    m_State->configs[*config] = std::move(parsed);
    return LIBUSB_SUCCESS;
}

void UsbHost::FreeConfigDescriptor(libusb_config_descriptor* config)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->configs.erase(config);
}

// Needs no lock: bus and address are set before the device enters the list and do not change
// afterwards.
uint8_t UsbHost::GetBusNumber(libusb_device* device) { return AsDevice(device)->bus; }

uint8_t UsbHost::GetDeviceAddress(libusb_device* device) { return AsDevice(device)->address; }

// Returns the number of ports, 0 without a dash. With room for one port, "1-1.2" gives
// LIBUSB_ERROR_OVERFLOW, and the first port is written already.
int UsbHost::GetPortNumbers(libusb_device* device, uint8_t* ports, int length)
{
    // "1-1.2" -> ports 1, 2.
    const std::string& busId = AsDevice(device)->busId;
    const size_t dash = busId.find('-');
    if (dash == std::string::npos) return 0;
    int count = 0;
    const char* p = busId.c_str() + dash + 1;
    while (*p) {
        char* next = nullptr;
        const long port = std::strtol(p, &next, 10);
        if (next == p) break;
        if (count == length) return LIBUSB_ERROR_OVERFLOW;
        ports[count++] = static_cast<uint8_t>(port);
        p = *next == '.' ? next + 1 : next;
    }
    return count;
}

std::string UsbHost::GetBusId(libusb_device* device) { return AsDevice(device)->busId; }

// Does not look at usable: a device meant for the kernel only is left out of the lists but can be
// opened through WrapSysDevice. Several handles may be open on one device.
int UsbHost::Open(libusb_device* device, libusb_device_handle** handle)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Device* d = AsDevice(device);
    if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
    if (d->openError) return d->openError;
    auto h = std::make_unique<Handle>();
    h->device = d;
    *handle = reinterpret_cast<libusb_device_handle*>(h.get());
    m_State->handles.push_back(std::move(h));
    return LIBUSB_SUCCESS;
}

// Takes the first match in plugging order. Any failure, an error set by FailOpen included, comes
// back as nullptr.
libusb_device_handle* UsbHost::OpenDeviceWithVidPid(libusb_context*, uint16_t vendor, uint16_t product)
{
    Device* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        for (auto& device : m_State->devices) {
            const libusb_device_descriptor d = State::DeviceDescriptor(device.get());
            if (device->present && device->usable && d.idVendor == vendor && d.idProduct == product) {
                found = device.get();
                break;
            }
        }
    }
    libusb_device_handle* handle = nullptr;
    if (!found || Open(AsLibusb(found), &handle) != LIBUSB_SUCCESS) return nullptr;
    return handle;
}

// Opens the device whose node descriptor was handed out by NodeDescriptor; any other descriptor is
// an invalid parameter.
int UsbHost::WrapSysDevice(libusb_context*, intptr_t fd, libusb_device_handle** handle)
{
    Device* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        for (auto& device : m_State->devices)
            if (device->nodeFd >= 0 && device->nodeFd == fd) found = device.get();
    }
    if (!found) return LIBUSB_ERROR_INVALID_PARAM;
    return Open(AsLibusb(found), handle);
}

void UsbHost::Close(libusb_device_handle* handle)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Handle* h = m_State->FindHandle(handle);
    if (!h) return;
    // Read before the handle goes, since removing it from the list destroys it.
    Device* device = h->device;
    m_State->handles.remove_if([&](const std::unique_ptr<Handle>& other) { return other.get() == h; });
    // Once the last handle of a remote device is closed, nobody waits for its input any more. The
    // call runs with the mutex held, so Withdraw must not call back into UsbHost.
    if (device->remote &&
        std::none_of(m_State->handles.begin(), m_State->handles.end(),
                     [&](const std::unique_ptr<Handle>& other) { return other->device == device; }))
        device->remote->Withdraw();
}

// Takes no reference for the caller. A closed or unknown handle gives nullptr.
libusb_device* UsbHost::GetDevice(libusb_device_handle* handle)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Handle* h = m_State->FindHandle(handle);
    return h ? AsLibusb(h->device) : nullptr;
}

// The request is recorded before the checks, so Requests shows it even for a departed device or a
// missing string. The text is cut to fit its terminating zero: "Camera" with length 4 gives "Cam"
// and returns 3.
int UsbHost::GetStringDescriptorAscii(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Handle* h = m_State->FindHandle(handle);
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    Device* d = h->device;
    UsbControlRequest request;
    request.requestType = LIBUSB_ENDPOINT_IN;
    request.request = LIBUSB_REQUEST_GET_DESCRIPTOR;
    request.value = static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | index);
    request.length = 255;
    d->requests.push_back(request);
    if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
    auto it = d->spec.strings.find(index);
    if (it == d->spec.strings.end() || length <= 0) return LIBUSB_ERROR_PIPE;
    const int n = std::min<int>(static_cast<int>(it->second.size()), length - 1);
    std::memcpy(data, it->second.data(), static_cast<size_t>(n));
    data[n] = 0;
    return n;
}

// Checks the handle only; no kernel driver holds an interface here.
int UsbHost::SetAutoDetachKernelDriver(libusb_device_handle* handle, int)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    return m_State->FindHandle(handle) ? LIBUSB_SUCCESS : LIBUSB_ERROR_INVALID_PARAM;
}

// An interface belongs to one handle at a time. Claiming it again through the same handle
// succeeds, and the number is not compared with the descriptors.
int UsbHost::ClaimInterface(libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Handle* h = m_State->FindHandle(handle);
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    if (!h->device->present) return LIBUSB_ERROR_NO_DEVICE;
    for (const auto& other : m_State->handles)
        if (other.get() != h && other->device == h->device && other->claimed.count(interfaceNumber))
            return LIBUSB_ERROR_BUSY;
    h->claimed.insert(interfaceNumber);
    return LIBUSB_SUCCESS;
}

int UsbHost::ReleaseInterface(libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Handle* h = m_State->FindHandle(handle);
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    if (!h->device->present) return LIBUSB_ERROR_NO_DEVICE;
    if (!h->claimed.erase(interfaceNumber)) return LIBUSB_ERROR_NOT_FOUND;
    // Forgets the alternate setting as well, so AltSetting falls back to 0 for the next user.
    h->alt.erase(interfaceNumber);
    return LIBUSB_SUCCESS;
}

int UsbHost::SetInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber, int altSetting)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Handle* h = m_State->FindHandle(handle);
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    if (!h->device->present) return LIBUSB_ERROR_NO_DEVICE;
    if (!h->claimed.count(interfaceNumber)) return LIBUSB_ERROR_NOT_FOUND;
    h->alt[interfaceNumber] = altSetting;
    return LIBUSB_SUCCESS;
}

// Records the request, then answers the few it knows: HID report descriptors, mute, volume and
// sampling frequency. Any other ends in LIBUSB_ERROR_PIPE, as a device that stalls the request
// would.
int UsbHost::ControlTransfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                             uint16_t index, unsigned char* data, uint16_t length, unsigned int)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Handle* h = m_State->FindHandle(handle);
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    Device* d = h->device;
    UsbControlRequest recorded{requestType, request, value, index, length, {}};
    const bool in = requestType & LIBUSB_ENDPOINT_IN;
    // Only data going to the device is kept; for an IN request the buffer has nothing in it yet.
    if (!in && data) recorded.data.assign(data, data + length);
    d->requests.push_back(recorded);
    if (!d->present) return LIBUSB_ERROR_NO_DEVICE;

    // The high byte of the value selects the control: 0x0100 gives 1.
    const uint8_t selector = static_cast<uint8_t>(value >> 8);
    if (requestType == (LIBUSB_ENDPOINT_IN | LIBUSB_RECIPIENT_INTERFACE) && request == LIBUSB_REQUEST_GET_DESCRIPTOR &&
        value == (LIBUSB_DT_REPORT << 8)) { // HID report descriptor of interface `index`
        auto it = d->spec.hidReports.find(static_cast<uint8_t>(index));
        if (it == d->spec.hidReports.end() || !data) return LIBUSB_ERROR_PIPE;
        // Sends no more than was asked for, so a caller may read just the start of the descriptor.
        const uint16_t n = static_cast<uint16_t>(std::min<size_t>(length, it->second.size()));
        std::memcpy(data, it->second.data(), n);
        return n;
    }
    if (requestType == 0xA1 && request == 0x81 && selector == 1 && length >= 1) { // mute
        data[0] = d->muted ? 1 : 0;
        return 1;
    }
    if (requestType == 0xA1 && request == 0x81 && selector == 2 && length >= 2) { // volume
        // Low byte first in two's complement: a volume of -256 is 0xFF00 and goes out as 00 FF.
        data[0] = static_cast<uint8_t>(d->volume & 0xFF);
        data[1] = static_cast<uint8_t>((static_cast<uint16_t>(d->volume) >> 8) & 0xFF);
        return 2;
    }
    const uint8_t endpoint = static_cast<uint8_t>(index & 0xFF);
    // Sets the rate from three bytes, low byte first: 80 BB 00 is 48000. An endpoint without a
    // rate falls through to the error at the end.
    if (requestType == 0x22 && request == 0x01 && selector == 1 && length >= 3 && d->rates.count(endpoint)) {
        d->rates[endpoint] = static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16));
        return 3;
    }
    if (requestType == 0xA2 && request == 0x81 && selector == 1 && length >= 3 && d->rates.count(endpoint)) {
        // The reverse of the above: 44100 is 0xAC44 and goes out as 44 AC 00.
        const uint32_t rate = d->rates[endpoint];
        data[0] = static_cast<uint8_t>(rate);
        data[1] = static_cast<uint8_t>(rate >> 8);
        data[2] = static_cast<uint8_t>(rate >> 16);
        return 3;
    }
    return LIBUSB_ERROR_PIPE;
}

// The endpoint is not checked here; QueueLine does that for reports from files. There are two
// kinds of readers to wake: Signal reaches those that poll an eventfd, the condition those inside
// InterruptTransfer.
void UsbHost::QueueInput(const std::string& busId, uint8_t endpoint, const std::vector<uint8_t>& report)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (Device* device = m_State->Find(busId)) {
        device->input[endpoint].push_back(report);
        device->Signal();
    }
    m_State->wake.notify_all();
}

// Both pointers must be valid, and both targets stay as they were on false. The id has the bus in
// its upper half: bus 1, address 2 gives 0x00010002.
bool UsbHost::Describe(const std::string& busId, UsbDeviceSpec* spec, uint32_t* devid) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    if (!device || !device->present) return false;
    *spec = device->spec;
    *devid = (static_cast<uint32_t>(device->bus) << 16) | device->address;
    return true;
}

bool UsbHost::Present(const std::string& busId) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    return device && device->present;
}

// Does not wait: false means that there is nothing at the moment or no device. The camera's
// endpoint is served by the camera, which decides by the clock whether a payload is ready.
bool UsbHost::TakeInput(const std::string& busId, uint8_t endpoint, std::vector<uint8_t>* report)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Device* device = m_State->Find(busId);
    if (!device || !device->present) return false;
    if (device->camera && endpoint == device->camera->Endpoint())
        return device->camera->TakePayload(Clock::now(), report);
    auto it = device->input.find(endpoint);
    if (it == device->input.end() || it->second.empty()) return false;
    *report = std::move(it->second.front());
    it->second.pop_front();
    return true;
}

// False when there is no camera or it does not take the request; in that case nothing is recorded.
bool UsbHost::CameraRequest(const std::string& busId, const UsbControlRequest& request, int32_t* status,
                            std::vector<uint8_t>* in)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Device* device = m_State->Find(busId);
    if (!device || !device->present || !device->camera || !device->camera->Request(request, status, in))
        return false;
    device->requests.push_back(request);
    return true;
}

// 0 means that there is no camera.
uint8_t UsbHost::CameraEndpoint(const std::string& busId) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    return device && device->camera ? device->camera->Endpoint() : 0;
}

// Without a camera the result is the latest possible time, so a caller can take the minimum with
// its other deadlines without a special case.
std::chrono::steady_clock::time_point UsbHost::CameraDue(const std::string& busId) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    return device && device->present && device->camera ? device->camera->Due() : Clock::time_point::max();
}

uint32_t UsbHost::CameraFrames(const std::string& busId) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    const Device* device = m_State->Find(busId);
    return device && device->camera ? device->camera->FramesMade() : 0;
}

// Reports queued before this call are not signalled, so a new watcher should look with TakeInput
// as well. An unknown bus id is ignored.
void UsbHost::Watch(const std::string& busId, int eventFd)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (Device* device = m_State->Find(busId)) device->watchers.push_back(eventFd);
}

void UsbHost::Unwatch(const std::string& busId, int eventFd)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    // Goes through all devices that had this bus id, since the one being watched may have been
    // unplugged and replaced.
    for (auto& device : m_State->devices)
        if (device->busId == busId)
            device->watchers.erase(std::remove(device->watchers.begin(), device->watchers.end(), eventFd),
                                   device->watchers.end());
}

// Waits for a report on an IN endpoint; a timeout of 0 waits without limit. The mutex is released
// during the wait, so QueueInput and Unplug can go on. OUT data is accepted with 0 bytes
// transferred.
int UsbHost::InterruptTransfer(libusb_device_handle* handle, uint8_t endpoint, unsigned char* data, int length,
                               int* transferred, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_State->mutex);
    if (transferred) *transferred = 0;
    Handle* h = m_State->FindHandle(handle);
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    Device* d = h->device;
    if (!(endpoint & LIBUSB_ENDPOINT_IN)) return d->present ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
    // A remote device's input comes only once asked for.
    if (d->remote && d->present && d->input[endpoint].empty()) d->remote->Want(endpoint, length);
    auto arrived = [&] { return !d->present || !d->input[endpoint].empty(); };
    if (timeoutMs == 0)
        m_State->wake.wait(lock, arrived);
    else if (!m_State->wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), arrived))
        return LIBUSB_ERROR_TIMEOUT;
    // Departure comes first: reports still queued are not delivered after it.
    if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
    std::vector<uint8_t> report = std::move(d->input[endpoint].front());
    d->input[endpoint].pop_front();
    // A report of 8 bytes read with length 4 gives its first 4 bytes and LIBUSB_ERROR_OVERFLOW.
    // The rest is lost, as the report has left the queue.
    const int n = std::min<int>(length, static_cast<int>(report.size()));
    if (n > 0) std::memcpy(data, report.data(), static_cast<size_t>(n));
    if (transferred) *transferred = n;
    return n < static_cast<int>(report.size()) ? LIBUSB_ERROR_OVERFLOW : LIBUSB_SUCCESS;
}

// The packet descriptors lie directly behind the transfer in the same block, so their number is
// fixed here. The block is zeroed, which leaves flags and callback unset.
libusb_transfer* UsbHost::AllocTransfer(int isoPackets)
{
    if (isoPackets < 0) return nullptr;
    const size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(isoPackets);
    auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, size));
    return transfer;
}

// The buffer is freed only if the flag asks for it, and must then come from malloc.
void UsbHost::FreeTransfer(libusb_transfer* transfer)
{
    if (!transfer) return;
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer) std::free(transfer->buffer);
    std::free(transfer);
}

// The transfer and its buffer must live until the callback has run. One that is still under way is
// refused with LIBUSB_ERROR_BUSY.
int UsbHost::SubmitTransfer(libusb_transfer* transfer)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Handle* h = m_State->FindHandle(transfer->dev_handle);
    if (!h) return LIBUSB_ERROR_INVALID_PARAM;
    if (!h->device->present) return LIBUSB_ERROR_NO_DEVICE;
    for (const Pending& p : m_State->pending)
        if (p.transfer == transfer) return LIBUSB_ERROR_BUSY;
    h->device->submitted.push_back(transfer->length);
    h->device->submittedPackets += transfer->num_iso_packets;
    // Isochronous packets take a millisecond each, so 8 of them are done after 8 ms. Other
    // transfers are due at once.
    const int ms = transfer->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS ? transfer->num_iso_packets : 0;
    m_State->pending.push_back({transfer, h->device, Clock::now() + std::chrono::milliseconds(ms)});
    // An event loop may be sleeping until a later time and has to work out its wait again.
    m_State->wake.notify_all();
    return LIBUSB_SUCCESS;
}

// Only marks the transfer; its callback still comes, from HandleEventsTimeout, with the status
// cancelled. A second call finds nothing to cancel.
int UsbHost::CancelTransfer(libusb_transfer* transfer)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    for (Pending& p : m_State->pending) {
        if (p.transfer != transfer) continue;
        if (p.cancelled) return LIBUSB_ERROR_NOT_FOUND;
        p.cancelled = true;
        p.due = Clock::now();
        m_State->wake.notify_all();
        return LIBUSB_SUCCESS;
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

namespace {

// One millisecond of the tone per packet: a 1 kHz sine at a quarter of full
// scale in every channel, little-endian samples of the subframe size.
void FillTone(Device* device, libusb_transfer* transfer)
{
    // Without a matching source the packets still complete, with 0 bytes each.
    const UsbAudioSource* source = nullptr;
    for (const UsbAudioSource& s : device->spec.sources)
        if (s.endpoint == transfer->endpoint) source = &s;
    unsigned char* at = transfer->buffer;
    for (int i = 0; i < transfer->num_iso_packets; ++i) {
        libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
        packet.status = LIBUSB_TRANSFER_COMPLETED;
        packet.actual_length = 0;
        if (source && source->subframeSize && source->channels) {
            const uint32_t rate = device->rates[source->endpoint];
            const unsigned frame = source->subframeSize * source->channels;
            // At 48000 Hz a packet gets 48 frames; with two channels of 2 bytes that is 192 bytes.
            // 44100 Hz gives 44, as the division drops the rest. A packet too small for this gets
            // the frames that fit.
            const unsigned frames = std::min(rate / 1000, packet.length / frame);
            uint64_t& n = device->toneSamples[source->endpoint];
            unsigned char* out = at;
            for (unsigned f = 0; f < frames; ++f, ++n) {
                // A rate of 0 gives no frames above, so there is no division by zero here.
                const double v = 0.25 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(n) / rate);
                // For 2-byte samples full scale is 32767, so the peak is 8191.
                const int64_t sample = static_cast<int64_t>(v * static_cast<double>((1LL << (8 * source->subframeSize - 1)) - 1));
                for (unsigned c = 0; c < source->channels; ++c)
                    for (unsigned b = 0; b < source->subframeSize; ++b)
                        *out++ = static_cast<unsigned char>((static_cast<uint64_t>(sample) >> (8 * b)) & 0xFF);
            }
            packet.actual_length = frames * frame;
        }
        // Packets start at fixed distances in the buffer, the requested length apart, even if less
        // was filled in.
        at += packet.length;
    }
}

} // namespace

// Waits until something is ready or the time is up, collects it under the mutex, and runs the
// callbacks without it so that they may call UsbHost. A null timeout means 60 seconds. A timeout
// is reported as success too.
int UsbHost::HandleEventsTimeout(libusb_context* context, struct timeval* timeout)
{
    const auto deadline = Clock::now() + (timeout ? std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec)
                                                  : std::chrono::microseconds(60LL * 1000 * 1000));
    std::vector<libusb_transfer*> done;
    std::vector<std::pair<Hotplug, HotplugEvent>> plugged;
    {
        std::unique_lock<std::mutex> lock(m_State->mutex);
        auto ready = [&]() {
            if (!m_State->hotplugEvents.empty()) return true;
            if (auto wake = m_State->wakes.find(context); wake != m_State->wakes.end() && wake->second > 0) return true;
            const auto now = Clock::now();
            for (const Pending& p : m_State->pending)
                if (p.due <= now) return true;
            return false;
        };
        // Readiness is tested before the deadline, so a timeout of 0 still handles what is there.
        // The sleep ends at the earliest due time, when ready() finds that transfer.
        while (!ready()) {
            auto until = deadline;
            for (const Pending& p : m_State->pending) until = std::min(until, p.due);
            if (Clock::now() >= deadline) return LIBUSB_SUCCESS;
            m_State->wake.wait_until(lock, until);
        }
        for (const HotplugEvent& e : m_State->hotplugEvents) {
            auto it = m_State->hotplugs.find(e.handle);
            // The registration is copied, so it stays usable if a callback deregisters it. A null
            // context on either side matches any.
            if (it != m_State->hotplugs.end() && (!context || it->second.context == context || !it->second.context))
                plugged.push_back({it->second, e});
        }
        m_State->hotplugEvents.clear();
        m_State->wakes.erase(context);
        const auto now = Clock::now();
        for (auto it = m_State->pending.begin(); it != m_State->pending.end();) {
            if (it->due > now) { ++it; continue; }
            libusb_transfer* t = it->transfer;
            // Cancelling takes precedence over departure when both happened.
            if (it->cancelled) {
                t->status = LIBUSB_TRANSFER_CANCELLED;
            } else if (!it->device->present) {
                t->status = LIBUSB_TRANSFER_NO_DEVICE;
            } else {
                t->status = LIBUSB_TRANSFER_COMPLETED;
                if (t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS && (t->endpoint & LIBUSB_ENDPOINT_IN))
                    FillTone(it->device, t);
                // Isochronous transfers report their lengths packet by packet, so the total stays
                // 0.
                t->actual_length = t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS ? 0 : t->length;
            }
            done.push_back(t);
            // Taken out before its callback runs, so the callback can submit the same transfer
            // again without getting LIBUSB_ERROR_BUSY.
            it = m_State->pending.erase(it);
        }
    }
    for (auto& [h, e] : plugged)
        h.callback(h.context, AsLibusb(e.device), e.event, h.userData);
    for (libusb_transfer* t : done) {
        // Read beforehand because the callback may free the transfer itself.
        const bool freeIt = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        if (t->callback) t->callback(t);
        if (freeIt) FreeTransfer(t);
    }
    return LIBUSB_SUCCESS;
}

// Registering and listing the present devices happen under one lock. A device plugged before is in
// the list, one plugged later arrives as an event, and none is missed or reported twice.
int UsbHost::HotplugRegister(libusb_context* context, int events, int flags, int vendor, int product, int deviceClass,
                             libusb_hotplug_callback_fn callback, void* userData, libusb_hotplug_callback_handle* handle)
{
    std::vector<Device*> present;
    int id;
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        id = m_State->nextHotplug++;
        m_State->hotplugs[id] = {context, events, vendor, product, deviceClass, callback, userData};
        if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
            for (auto& device : m_State->devices)
                if (device->present && device->usable) {
                    const libusb_device_descriptor d = State::DeviceDescriptor(device.get());
                    if ((vendor == LIBUSB_HOTPLUG_MATCH_ANY || vendor == d.idVendor) &&
                        (product == LIBUSB_HOTPLUG_MATCH_ANY || product == d.idProduct) &&
                        (deviceClass == LIBUSB_HOTPLUG_MATCH_ANY || deviceClass == d.bDeviceClass))
                        present.push_back(device.get());
                }
    }
    // Stored before the callbacks below, which may already want to use it.
    if (handle) *handle = id;
    // As libusb does: devices already present are reported during the registration.
    for (Device* device : present)
        callback(context, AsLibusb(device), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, userData);
    return LIBUSB_SUCCESS;
}

// The count outlasts the call, so an interruption that comes before the wait ends the next
// HandleEventsTimeout of that context.
void UsbHost::InterruptEventHandler(libusb_context* context)
{
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        m_State->wakes[context]++;
    }
    m_State->wake.notify_all();
}

// Events still queued for the registration are dropped at delivery. An unknown handle wakes
// nobody.
void UsbHost::HotplugDeregister(libusb_context* context, libusb_hotplug_callback_handle handle)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (m_State->hotplugs.erase(handle)) {
        m_State->wakes[context]++;
        m_State->wake.notify_all();
    }
}

// Walks the raw bytes of every configuration, alternate settings included, without ParseConfig. 07
// 05 81 03 08 00 0A yields 0x81: type 5 is an endpoint, the top bit of the address means IN, and
// the low two attribute bits are 3 for interrupt.
std::set<uint8_t> InterruptInEndpoints(const UsbDeviceSpec& spec)
{
    std::set<uint8_t> found;
    for (const std::vector<uint8_t>& c : spec.configurations)
        for (size_t at = 0; at + 7 <= c.size() && c[at] >= 2; at += c[at])
            if (c[at + 1] == LIBUSB_DT_ENDPOINT && c[at] >= LIBUSB_DT_ENDPOINT_SIZE && (c[at + 2] & 0x80) &&
                (c[at + 3] & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
                found.insert(c[at + 2]);
    return found;
}

} // namespace SimBoard
