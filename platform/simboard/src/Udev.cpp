/*
 * Keeps an in-memory table of device records and answers udev-style calls from it. Add, Remove and
 * the Event methods pass each change to State::Send, which queues a copy for the monitors that are
 * receiving and whose filters match; MonitorReceiveDevice later turns a queued event into a device
 * object. The opaque udev pointers handed out are really the Context, Monitor, Device, Enumerate
 * and ListEntry structs below, cast by As. A device object is a snapshot of its record, so later
 * changes to the table do not reach it. One mutex guards the table, the monitor set and the
 * queues, while reference counts of contexts, devices and enumerations are plain integers changed
 * without it.
 */
#include "simboard/Udev.h"

#include "sys/Root.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace SimBoard {

namespace {

struct Context {
    int refs = 1;
};

// One queued change. hasAction is kept apart from action so that an event without an action
// differs from one whose action is an empty string.
struct Uevent {
    bool hasAction = true;
    std::string action;
    // A full copy, so a "remove" event still carries the device's data after its record has left
    // the table.
    UdevRecord record;
};

// A listener with its own queue. The count held by its eventfd is kept equal to the queue's
// length, which is what makes the descriptor readable exactly while events wait.
struct Monitor {
    int refs = 1;
    int fd = -1;
    // Events sent while this is false are dropped for this monitor, not kept for later.
    bool receiving = false;
    std::vector<std::pair<std::string, std::string>> filters; // subsystem, devtype ("" any)
    std::deque<Uevent> queue;

    // One matching filter is enough. With the single filter ("usb", "usb_device"), a "usb" record
    // of devtype "usb_interface" does not match; with ("usb", "") it does.
    bool Matches(const UdevRecord& r) const
    {
        if (filters.empty()) return true;
        for (const auto& [subsystem, devtype] : filters)
            if (subsystem == r.subsystem && (devtype.empty() || devtype == r.devtype)) return true;
        return false;
    }
};

// The getters return pointers into these strings, so what a caller got from a device is good only
// while the device object lives.
struct Device {
    int refs = 1;
    UdevRecord record;
    bool hasAction = false;
    std::string action;
    std::string sysname;
    std::string sysnum;
    std::map<std::string, std::string> properties;
    std::map<std::string, std::string> attributes; // what was read, kept while the device lives
    std::string driver;
    // Tells "not read yet" from "read, and there is no driver", which both leave driver empty.
    bool driverRead = false;
    Device* parent = nullptr; // owned by this device
    // Set once the search for a parent has run, so a null parent is then a final answer for this
    // object.
    bool parentLooked = false;
};

// next does not own its target; the vector in Enumerate owns the entries through unique_ptr, so
// their addresses hold when the vector grows.
struct ListEntry {
    std::string name;
    ListEntry* next = nullptr;
};

struct Enumerate {
    int refs = 1;
    std::vector<std::string> subsystems;
    std::vector<std::unique_ptr<ListEntry>> entries;
};

// An unchecked cast: a handle must come back to the same struct type it was made from, since
// nothing here can detect a mix-up.
template <typename To, typename From> To* As(From* p) { return reinterpret_cast<To*>(p); }

std::string LastPart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The trailing digits of a sysname ("1-1.2" -> "2", "usb1" -> "1").
std::string TrailingDigits(const std::string& name)
{
    // Stops at the first non-digit from the end: "usb12" gives at = 3 and "12". Without trailing
    // digits at stays at size(), for which substr returns "" and does not throw.
    size_t at = name.size();
    while (at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1]))) --at;
    return name.substr(at);
}

// The host directory of a device's sysfs path below the system root; "" when
// there is no system root or no such directory (the machine's own /sys is
// never read).
std::string SysfsDir(const std::string& syspath)
{
    if (Sys::Root::Get().empty() || syspath.empty() || syspath[0] != '/') return "";
    const std::string dir = Sys::Path(syspath);
    // The error_code overload turns a failed lookup into false where the other one would throw.
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir : "";
}

// Builds a device with one reference, which the caller owns. It reads only its arguments, so
// callers passing a record from the table must hold the mutex during the call.
Device* MakeDevice(const UdevRecord& record, bool hasAction, const std::string& action)
{
    auto* d = new Device;
    d->record = record;
    d->hasAction = hasAction;
    d->action = action;
    d->sysname = LastPart(record.syspath);
    d->sysnum = TrailingDigits(d->sysname);
    // The record's own properties go in first and the derived keys are written over them, so a
    // record cannot override SUBSYSTEM or DEVPATH.
    d->properties = record.properties;
    d->properties["SUBSYSTEM"] = record.subsystem;
    // DEVPATH leaves out the mount point: "/sys/devices/usb1" becomes "/devices/usb1".
    d->properties["DEVPATH"] = record.syspath.compare(0, 4, "/sys") == 0 ? record.syspath.substr(4) : record.syspath;
    if (!record.devtype.empty()) d->properties["DEVTYPE"] = record.devtype;
    if (!record.devnode.empty()) d->properties["DEVNAME"] = record.devnode;
    if (hasAction) d->properties["ACTION"] = action;
    return d;
}

// Frees the whole chain of parents with the device and does not look at their counts, so a parent
// pointer is good only while the child it was asked from lives.
void FreeDevice(Device* d)
{
    if (!d) return;
    FreeDevice(d->parent);
    delete d;
}

// The result points into text, so it must be given a string that outlives the call, such as a
// field of a Device, not a temporary.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

struct Udev::State {
    mutable std::mutex mutex;
    // The map's order by path is also the order in which a scan lists devices, so a parent path
    // comes before the paths below it.
    std::map<std::string, UdevRecord> records; // by sysfs path
    std::set<Monitor*> monitors;

    // The caller must hold the mutex, since this walks the monitor set and changes the queues.
    void Send(const Uevent& event)
    {
        for (Monitor* m : monitors) {
            if (!m->receiving || !m->Matches(event.record)) continue;
            // Queue entry and eventfd count must move together, so the entry is taken back when
            // the write fails; otherwise the queue would hold an event that the descriptor does
            // not announce.
            m->queue.push_back(event);
            const uint64_t one = 1;
            if (::write(m->fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) m->queue.pop_back();
        }
    }
};

Udev& Udev::Instance()
{
    static Udev udev;
    return udev;
}

Udev::Udev() : m_State(new State) {}

// Adding a path that is already there replaces its record and sends "add" again.
void Udev::Add(const UdevRecord& record)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->records[record.syspath] = record;
    m_State->Send({true, "add", record});
}

void Udev::Remove(const std::string& syspath)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->records.find(syspath);
    if (it == m_State->records.end()) return;
    // Copied before the erase, which destroys the record the iterator refers to.
    const UdevRecord record = it->second;
    m_State->records.erase(it);
    m_State->Send({true, "remove", record});
}

// Announces an action for a known device without changing its record; an unknown path is ignored.
void Udev::Event(const std::string& syspath, const std::string& action)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->records.find(syspath);
    if (it != m_State->records.end()) m_State->Send({true, action, it->second});
}

// The device received from this has a null action and no ACTION property, unlike one from Event
// with an empty action.
void Udev::EventWithoutAction(const std::string& syspath)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->records.find(syspath);
    if (it != m_State->records.end()) m_State->Send({false, "", it->second});
}

// Forgets the devices without sending "remove". Monitors stay registered with their filters and
// receiving state; only their waiting events are thrown away.
void Udev::Reset()
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->records.clear();
    for (Monitor* m : m_State->monitors) {
        uint64_t count = 0;
        // One read for each queued event, because a semaphore eventfd gives up one count at a
        // time; the descriptor ends up unreadable along with the empty queue.
        while (!m->queue.empty()) {
            m->queue.pop_front();
            (void)!::read(m->fd, &count, sizeof count);
        }
    }
}

bool Udev::Has(const std::string& syspath) const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    return m_State->records.count(syspath) > 0;
}

// A context carries nothing but its count: the calls taking one only test it for null, and the
// contexts all see the same table.
udev* Udev::New() { return As<udev>(new Context); }

udev* Udev::Ref(udev* context)
{
    if (context) As<Context>(context)->refs++;
    return context;
}

// Returns null whether or not the last reference went, so a caller can clear its pointer with the
// result.
udev* Udev::Unref(udev* context)
{
    if (context && --As<Context>(context)->refs == 0) delete As<Context>(context);
    return nullptr;
}

// Accepts the names "kernel" and "udev" and treats them alike from then on. The monitor gets no
// events until MonitorEnableReceiving.
udev_monitor* Udev::MonitorNewFromNetlink(udev* context, const char* name)
{
    if (!context || !name || (std::string(name) != "kernel" && std::string(name) != "udev")) return nullptr;
    auto* m = new Monitor;
    // Semaphore mode makes each read take one count: after three events the descriptor stays
    // readable until the third receive. Non-blocking mode lets a read at count zero fail instead
    // of hanging with the mutex held.
    m->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (m->fd < 0) {
        delete m;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->monitors.insert(m);
    return As<udev_monitor>(m);
}

// Filters add up as alternatives and apply from the next event sent; events already queued are not
// filtered again.
int Udev::MonitorFilterAddMatchSubsystemDevtype(udev_monitor* monitor, const char* subsystem, const char* devtype)
{
    if (!monitor || !subsystem) return -EINVAL;
    std::lock_guard<std::mutex> lock(m_State->mutex);
    As<Monitor>(monitor)->filters.emplace_back(subsystem, devtype ? devtype : "");
    return 0;
}

int Udev::MonitorEnableReceiving(udev_monitor* monitor)
{
    if (!monitor) return -EINVAL;
    std::lock_guard<std::mutex> lock(m_State->mutex);
    As<Monitor>(monitor)->receiving = true;
    return 0;
}

// The descriptor stays the monitor's own: MonitorUnref closes it with the last reference, so the
// caller should poll it but not close it.
int Udev::MonitorGetFd(udev_monitor* monitor) { return monitor ? As<Monitor>(monitor)->fd : -EINVAL; }

// Takes the oldest event and returns a new device with one reference for the caller. With nothing
// waiting it returns null with errno EAGAIN and does not block.
udev_device* Udev::MonitorReceiveDevice(udev_monitor* monitor)
{
    if (!monitor) return nullptr;
    std::lock_guard<std::mutex> lock(m_State->mutex);
    Monitor* m = As<Monitor>(monitor);
    uint64_t count = 0;
    // The read takes one count off the eventfd to match the event popped below. Testing the queue
    // first avoids a read when there is nothing to pop.
    if (m->queue.empty() || ::read(m->fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
        errno = EAGAIN;
        return nullptr;
    }
    const Uevent event = m->queue.front();
    m->queue.pop_front();
    return As<udev_device>(MakeDevice(event.record, event.hasAction, event.action));
}

udev_monitor* Udev::MonitorUnref(udev_monitor* monitor)
{
    Monitor* m = As<Monitor>(monitor);
    if (!m) return nullptr;
    // The count is changed under the mutex, and the monitor leaves the set before it is deleted,
    // so Send cannot reach a freed one.
    std::lock_guard<std::mutex> lock(m_State->mutex);
    if (--m->refs > 0) return nullptr;
    m_State->monitors.erase(m);
    ::close(m->fd);
    delete m;
    return nullptr;
}

// An unknown path gives null with errno ENODEV, while a null argument gives null and leaves errno
// alone. The device has no action.
udev_device* Udev::DeviceNewFromSyspath(udev* context, const char* syspath)
{
    if (!context || !syspath) return nullptr;
    std::lock_guard<std::mutex> lock(m_State->mutex);
    auto it = m_State->records.find(syspath);
    if (it == m_State->records.end()) {
        errno = ENODEV;
        return nullptr;
    }
    return As<udev_device>(MakeDevice(it->second, false, ""));
}

udev_device* Udev::DeviceNewFromSubsystemSysname(udev* context, const char* subsystem, const char* sysname)
{
    if (!context || !subsystem || !sysname) return nullptr;
    std::lock_guard<std::mutex> lock(m_State->mutex);
    // Walks the table in path order, so when two records share subsystem and sysname the one with
    // the lower path is returned.
    for (const auto& [path, record] : m_State->records)
        if (record.subsystem == subsystem && LastPart(path) == sysname)
            return As<udev_device>(MakeDevice(record, false, ""));
    errno = ENODEV;
    return nullptr;
}

udev_device* Udev::DeviceRef(udev_device* device)
{
    if (device) As<Device>(device)->refs++;
    return device;
}

udev_device* Udev::DeviceUnref(udev_device* device)
{
    Device* d = As<Device>(device);
    if (d && --d->refs == 0) FreeDevice(d);
    return nullptr;
}

const char* Udev::DeviceGetAction(udev_device* device)
{
    Device* d = As<Device>(device);
    // Tests the flag, not the text, so an event with an empty action returns "" and not null.
    return d && d->hasAction ? d->action.c_str() : nullptr;
}

const char* Udev::DeviceGetSysname(udev_device* device) { return device ? As<Device>(device)->sysname.c_str() : nullptr; }
const char* Udev::DeviceGetSyspath(udev_device* device) { return device ? As<Device>(device)->record.syspath.c_str() : nullptr; }
// Null when the sysname does not end in a digit.
const char* Udev::DeviceGetSysnum(udev_device* device) { return device ? OrNull(As<Device>(device)->sysnum) : nullptr; }
const char* Udev::DeviceGetSubsystem(udev_device* device) { return device ? OrNull(As<Device>(device)->record.subsystem) : nullptr; }
const char* Udev::DeviceGetDevtype(udev_device* device) { return device ? OrNull(As<Device>(device)->record.devtype) : nullptr; }
const char* Udev::DeviceGetDevnode(udev_device* device) { return device ? OrNull(As<Device>(device)->record.devnode) : nullptr; }

// Looks the driver up on the first call and keeps the answer, so a later change of the link is not
// seen through this object.
const char* Udev::DeviceGetDriver(udev_device* device)
{
    Device* d = As<Device>(device);
    if (!d) return nullptr;
    if (!d->driverRead) {
        d->driverRead = true;
        const std::string dir = SysfsDir(d->record.syspath);
        // The record's driver counts only when there is no host directory. Once the directory
        // exists its link decides, and a missing link means no driver even if the record names
        // one.
        if (dir.empty()) {
            d->driver = d->record.driver;
        } else {
            std::error_code ec;
            // Reads the link's text without following it, so the target need not exist:
            // "../../bus/usb/drivers/usbhid" gives "usbhid".
            const auto target = std::filesystem::read_symlink(dir + "/driver", ec);
            d->driver = ec ? "" : target.filename().string();
        }
    }
    return OrNull(d->driver);
}

const char* Udev::DeviceGetPropertyValue(udev_device* device, const char* key)
{
    Device* d = As<Device>(device);
    if (!d || !key) return nullptr;
    auto it = d->properties.find(key);
    return it == d->properties.end() ? nullptr : it->second.c_str();
}

// Reads an attribute once and keeps it. The name is wrapped in slashes before the search for
// "/../", so one test catches ".." at the start, middle or end, while a name like "a..b" passes.
const char* Udev::DeviceGetSysattrValue(udev_device* device, const char* name)
{
    Device* d = As<Device>(device);
    // A name may reach through a link below the device ("device/modalias"), never above it.
    if (!d || !name || !*name || name[0] == '/' || std::string("/" + std::string(name) + "/").find("/../") != std::string::npos)
        return nullptr;
    auto cached = d->attributes.find(name);
    // Answering from the kept copy leaves pointers from earlier calls valid and gives a steady
    // value for the life of the object.
    if (cached != d->attributes.end()) return cached->second.c_str();
    const std::string dir = SysfsDir(d->record.syspath);
    std::string value;
    // As with the driver, the record serves only when there is no host directory. A missing
    // attribute is not remembered, so the next call looks again.
    if (dir.empty()) {
        auto it = d->record.attributes.find(name);
        if (it == d->record.attributes.end()) return nullptr;
        value = it->second;
    } else {
        std::ifstream in(dir + "/" + name);
        if (!in) return nullptr;
        std::ostringstream text;
        text << in.rdbuf();
        // Sysfs files usually end in a newline, which is stripped below, so "1d6b\n" is returned
        // as "1d6b". Values from the record are passed on as they are.
        value = text.str();
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    }
    // Map nodes do not move when others are added, so the returned pointer survives later calls
    // for other names.
    return d->attributes.emplace(name, value).first->second.c_str();
}

// Tests the ancestors from the nearest upwards, not the device itself. The result is borrowed: the
// child owns it, and the caller gets no reference of its own.
udev_device* Udev::DeviceGetParentWithSubsystemDevtype(udev_device* device, const char* subsystem, const char* devtype)
{
    Device* d = As<Device>(device);
    if (!d || !subsystem) return nullptr;
    for (;;) {
        if (!d->parentLooked) {
            // Marked before the search so that a miss is not repeated; a parent added to the table
            // afterwards is not found through this object.
            d->parentLooked = true;
            std::lock_guard<std::mutex> lock(m_State->mutex);
            std::string path = d->record.syspath;
            // Cuts one path part at a time, so "/sys/a/b/c" tries "/sys/a/b", "/sys/a" and "/sys".
            // Levels without a record are skipped, and slash > 0 ends the loop before the path
            // becomes empty.
            for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/')) {
                path.resize(slash);
                auto it = m_State->records.find(path);
                if (it != m_State->records.end()) {
                    d->parent = MakeDevice(it->second, false, "");
                    break;
                }
            }
        }
        d = d->parent;
        if (!d) return nullptr;
        // A null devtype accepts any, but an empty string accepts only records without a devtype.
        if (d->record.subsystem == subsystem && (!devtype || d->record.devtype == devtype))
            return As<udev_device>(d);
    }
}

udev_enumerate* Udev::EnumerateNew(udev* context) { return context ? As<udev_enumerate>(new Enumerate) : nullptr; }

// Several subsystems widen the result, since a record needs to match just one; with none added, a
// scan lists every record.
int Udev::EnumerateAddMatchSubsystem(udev_enumerate* enumerate, const char* subsystem)
{
    if (!enumerate || !subsystem) return -EINVAL;
    As<Enumerate>(enumerate)->subsystems.emplace_back(subsystem);
    return 0;
}

int Udev::EnumerateScanDevices(udev_enumerate* enumerate)
{
    Enumerate* e = As<Enumerate>(enumerate);
    if (!e) return -EINVAL;
    // A new scan frees the entries of the previous one, so list pointers from before it must no
    // longer be used.
    e->entries.clear();
    std::lock_guard<std::mutex> lock(m_State->mutex);
    for (const auto& [path, record] : m_State->records) {
        if (!e->subsystems.empty() &&
            std::find(e->subsystems.begin(), e->subsystems.end(), record.subsystem) == e->subsystems.end())
            continue;
        auto entry = std::make_unique<ListEntry>();
        entry->name = path;
        // Links the former last entry to the new one; the newest keeps a null next, which ends the
        // list.
        if (!e->entries.empty()) e->entries.back()->next = entry.get();
        e->entries.push_back(std::move(entry));
    }
    return 0;
}

udev_list_entry* Udev::EnumerateGetListEntry(udev_enumerate* enumerate)
{
    Enumerate* e = As<Enumerate>(enumerate);
    return e && !e->entries.empty() ? As<udev_list_entry>(e->entries.front().get()) : nullptr;
}

udev_enumerate* Udev::EnumerateUnref(udev_enumerate* enumerate)
{
    Enumerate* e = As<Enumerate>(enumerate);
    if (e && --e->refs == 0) delete e;
    return nullptr;
}

udev_list_entry* Udev::ListEntryGetNext(udev_list_entry* entry)
{
    return entry ? As<udev_list_entry>(As<ListEntry>(entry)->next) : nullptr;
}

// The name is the full sysfs path, ready to be passed to DeviceNewFromSyspath.
const char* Udev::ListEntryGetName(udev_list_entry* entry) { return entry ? As<ListEntry>(entry)->name.c_str() : nullptr; }

} // namespace SimBoard
