/*
 * Lets files in a directory drive the simulated USB host. A "<bus id>.json" file plugs a device
 * for as long as it exists, lines added to "<bus id>.input" become its interrupt reports, and the
 * file "uvc.stream" makes a host stream from the board's video outputs. Scan does all of this in
 * one pass, first from the constructor and then from the thread that runs Watch. It holds m_Lock
 * throughout, so whatever it calls, the cable callback included, must not call Plugged().
 */
#include "simboard/UsbControlDir.h"

#include "simboard/UsbCatalogue.h"
#include "simboard/UsbHost.h"
#include "simboard/V4l2Dev.h"
#include "sys/Root.h"

#include <log4cpp/Category.hh>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <sys/stat.h>

namespace SimBoard {

namespace {

const unsigned SCAN_PERIOD_MS = 200;
const char SUFFIX[] = ".json";
const char INPUT_SUFFIX[] = ".input";
const char HOST_STREAMS[] = "uvc.stream";
const char FRAMES_SUFFIX[] = ".frames";

// The name without the suffix; "" when it does not end with it.
template <size_t N>
std::string Stem(const std::string& name, const char (&suffix)[N])
{
    // N counts the terminating zero, so N - 1 is 5 for ".json". A name that is nothing but the
    // suffix also gives "".
    if (name.size() <= N - 1 || name.compare(name.size() - (N - 1), std::string::npos, suffix) != 0)
        return "";
    return name.substr(0, name.size() - (N - 1));
}

// "1-1", "1-1.2", "3-1": a bus, a dash, ports separated by dots.
bool IsBusId(const std::string& text)
{
    // At most six further ports may follow the first. The expression is static so that it is
    // compiled once and not for every file of every scan.
    static const std::regex busId("[0-9]{1,3}-[0-9]{1,3}(\\.[0-9]{1,3}){0,6}");
    return std::regex_match(text, busId);
}

// White space may stand anywhere, even inside a byte: "0 1 02" gives 01 02. Empty text succeeds
// with no bytes, so callers that need some must check for it themselves.
bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            digits += c;
        }
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// The device a control file describes; false with the reason when it does not.
bool ReadSpec(const nlohmann::json& file, UsbDeviceSpec& spec, std::string& why)
{
    if (!file.is_object()) {
        why = "not a JSON object";
        return false;
    }
    // A "device" entry takes precedence: the spec then comes from the catalogue, and "descriptors"
    // and "name" are not looked at.
    if (file.contains("device")) {
        if (!file["device"].is_string() || !UsbCatalogue::Find(file["device"].get<std::string>(), spec)) {
            why = "no sample device of that name";
            return false;
        }
        return true;
    }
    const auto d = file.find("descriptors");
    if (d == file.end() || !d->is_object() || !d->contains("device") || !(*d)["device"].is_string()) {
        why = "neither \"device\" nor \"descriptors\" with a \"device\" text";
        return false;
    }
    if (!ParseHex((*d)["device"].get<std::string>(), spec.device) || spec.device.size() < 18) {
        why = "the device descriptor is not 18 bytes of hexadecimal";
        return false;
    }
    // Both entries may be left out; the defaults make a device without configurations or strings
    // valid.
    const nlohmann::json configurations = d->value("configurations", nlohmann::json::array());
    const nlohmann::json strings = d->value("strings", nlohmann::json::object());
    if (!configurations.is_array() || !strings.is_object()) {
        why = "\"configurations\" is no list or \"strings\" no object";
        return false;
    }
    for (const auto& c : configurations) {
        std::vector<uint8_t> bytes;
        if (!c.is_string() || !ParseHex(c.get<std::string>(), bytes)) {
            why = "a configuration is not hexadecimal text";
            return false;
        }
        spec.configurations.push_back(bytes);
    }
    for (const auto& [index, text] : strings.items()) {
        // A key that is not a number becomes 0 here and is refused by the range check below.
        const int i = std::atoi(index.c_str());
        if (i < 1 || i > 255 || !text.is_string()) {
            why = "a string is not text at an index from 1 to 255";
            return false;
        }
        spec.strings[static_cast<uint8_t>(i)] = text.get<std::string>();
    }
    spec.name = file.contains("name") && file["name"].is_string() ? file["name"].get<std::string>() : "USB device";
    return true;
}

} // namespace

// Without a system root nothing starts: m_Dir stays empty, which also makes Scan return at once.
// Otherwise the first scan runs here, so devices already described are plugged when the
// constructor returns. The thread comes last because Watch uses m_Watch and m_Dir.
UsbControlDir::UsbControlDir(const std::string& boardDir, HostCable cable)
    : m_Log(log4cpp::Category::getInstance("qrl.simboard.usb"))
    , m_HostCable(std::move(cable))
    , m_Thread("SimUsbControl", ZQ::CThread::Body(this, &UsbControlDir::Watch))
{
    if (Sys::Root::Get().empty())
        return;
    m_Dir = Sys::Path(boardDir);
    m_Watch = std::make_unique<DirWatch>(m_Dir, SCAN_PERIOD_MS);
    Scan();
    m_Thread.Run();
}

UsbControlDir::~UsbControlDir()
{
    // The thread is cancelled before m_Plugged is walked, since the walk takes no lock and a scan
    // could change the set.
    m_Thread.Cancel();
    for (const std::string& busId : m_Plugged)
        UsbHost::Instance().Unplug(busId);
}

// The directory is looked at when it changes, and a few times a second
// while something is under way.
bool UsbControlDir::Watch()
{
    // m_Busy is copied so that the lock is not held during the wait, where it would block
    // Plugged().
    bool busy;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        busy = m_Busy;
    }
    if (m_Watch->Wait(busy ? static_cast<int>(SCAN_PERIOD_MS) : -1))
        Scan();
    return true;
}

void UsbControlDir::Scan()
{
    if (m_Dir.empty())
        return;
    std::lock_guard<std::mutex> lock(m_Lock);
    // Bus ids with a .json file, whatever the file holds. Only the file's disappearance unplugs a
    // device.
    std::set<std::string> present;
    std::map<std::string, FileState> refused;
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code ec;
    std::map<std::string, std::string> inputs; // bus id -> its input file
    // With the error code given, a directory that cannot be opened reads as empty, and everything
    // plugged is then unplugged below.
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string input = Stem(name, INPUT_SUFFIX);
        if (IsBusId(input))
            inputs[input] = entry.path().string();
        const std::string busId = Stem(name, SUFFIX);
        if (busId.empty())
            continue;
        if (IsBusId(busId))
            present.insert(busId);
        // The file of a plugged device is not read again, so an edit takes effect only after the
        // file was removed for a scan and put back.
        if (m_Plugged.count(busId))
            continue;
        // A refused file is looked at again once it changed, and while it is
        // young (its writer may not be done: the file time is coarse).
        const FileState state{std::filesystem::last_write_time(entry.path(), ec), entry.file_size(ec)};
        refused[name] = state;
        const auto before = m_Refused.find(name);
        const bool seen = before != m_Refused.end() && before->second == state;
        // A file written at 10.0 s and refused is tried again at 10.2 s and 10.6 s; at 11.2 s,
        // with time and size unchanged, it is skipped. Tries on an unchanged file pass tell as
        // false, so the complaint is logged once.
        if (seen && now - state.time > std::chrono::seconds(1))
            continue;
        if (!IsBusId(busId)) {
            if (!seen)
                m_Log.warn("%s: the name is no bus id (such as 1-1.2.json)", name.c_str());
        } else if (PlugFile(busId, entry.path().string(), !seen)) {
            m_Plugged.insert(busId);
            refused.erase(name);
        }
    }
    // Replacing the map forgets files that are gone or were plugged, so a later file of the same
    // name counts as new.
    m_Refused = refused;
    m_Busy = false;
    // A refused file at most a second old keeps the scans coming, because its next try may not be
    // announced by a change in the directory.
    for (const auto& entry : m_Refused)
        m_Busy = m_Busy || now - entry.second.time <= std::chrono::seconds(1);
    for (auto it = m_Plugged.begin(); it != m_Plugged.end();) {
        if (present.count(*it)) {
            ++it;
            continue;
        }
        m_Log.info("unplugged the USB device at %s", it->c_str());
        UsbHost::Instance().Unplug(*it);
        it = m_Plugged.erase(it);
    }
    // After plugging: the first lines of a device's input may come with it.
    std::map<std::string, InputRead> read;
    // Only input files that still exist keep their read position. One that was removed and appears
    // again is read from its start.
    for (const auto& [busId, path] : inputs) {
        read[busId] = m_InputRead[busId];
        ReadInput(busId, path, read[busId]);
    }
    m_InputRead = read;
    HostStreams(std::filesystem::exists(m_Dir + "/" + HOST_STREAMS, ec));
    // While the cable is in, new frames and overdue streams have to be polled for, as they change
    // nothing in the directory.
    m_Busy = m_Busy || m_CableIn;
}

// Plays the host at the other end of the device port. Each call reports the cable, records new
// frames, stops or restarts running streams, and starts streams on outputs that became ready. The
// same function does the starting and the stopping, so m_HostStreams holds just the nodes that
// were told to stream.
void UsbControlDir::HostStreams(bool wanted)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (wanted && !m_CableIn) {
        m_CableIn = true;
        m_CableSince = now;
        m_Log.info("the host's cable is in the device port");
        if (m_HostCable)
            m_HostCable(true);
    }
    V4l2Dev& v4l2 = V4l2Dev::Instance();
    const std::map<std::string, std::string> outputs = v4l2.Outputs();
    for (auto it = m_HostStreams.begin(); it != m_HostStreams.end();) {
        const auto output = outputs.find(it->first);
        // The output is gone, so there is no node left to send a stop event to.
        if (output == outputs.end()) {
            it = m_HostStreams.erase(it);
            continue;
        }
        HostStream& stream = it->second;
        const std::vector<V4l2SentFrame> sent = v4l2.Sent(it->first);
        // With 3 frames written and 5 sent, entries 3 and 4 are appended. This comes before the
        // stop below so that the last frames still reach the file.
        if (sent.size() > stream.written) {
            std::ofstream out(m_Dir + "/" + output->second + FRAMES_SUFFIX, std::ios::app);
            for (size_t i = stream.written; i < sent.size(); ++i)
                out << sent[i].sequence << ' ' << sent[i].bytesused << '\n';
            stream.written = sent.size();
        }
        if (!wanted) {
            v4l2.QueueEvent(it->first, UVC_EVENT_STREAMOFF);
            m_Log.info("the host stopped streaming from %s", output->second.c_str());
            it = m_HostStreams.erase(it);
            continue;
        }
        // asked is the frame count at the start of the stream, so this applies only until the
        // first frame arrives. Setting when anew gives the next try the full HOST_RETRY_MS.
        if (sent.size() == stream.asked && now - stream.when > std::chrono::milliseconds(HOST_RETRY_MS)) {
            m_Log.info("no frame from %s: the host switches its stream off and on again", output->second.c_str());
            v4l2.QueueEvent(it->first, UVC_EVENT_STREAMOFF);
            v4l2.QueueEvent(it->first, UVC_EVENT_STREAMON);
            stream.when = now;
        }
        ++it;
    }
    // The cable is reported out after the streams were told to stop.
    if (!wanted && m_CableIn) {
        m_CableIn = false;
        m_Log.info("the host's cable is out of the device port");
        if (m_HostCable)
            m_HostCable(false);
    }
    // New streams wait until the cable has been in for HOST_SETTLE_MS.
    if (!wanted || now - m_CableSince < std::chrono::milliseconds(HOST_SETTLE_MS))
        return;
    for (const auto& [node, function] : outputs) {
        // A node counts as ready once somebody subscribed to its STREAMON event; before that the
        // event would have no receiver.
        const std::vector<uint32_t> events = v4l2.Subscriptions(node);
        if (m_HostStreams.count(node) ||
            std::find(events.begin(), events.end(), UVC_EVENT_STREAMON) == events.end())
            continue;
        // Opening and dropping the stream empties the file, so it holds the frames of the current
        // stream only.
        std::ofstream(m_Dir + "/" + function + FRAMES_SUFFIX, std::ios::trunc);
        HostStream& stream = m_HostStreams[node];
        // Frames sent before this stream count as written already and do not satisfy the wait for
        // a first frame.
        stream.written = stream.asked = v4l2.Sent(node).size();
        stream.when = now;
        v4l2.QueueEvent(node, UVC_EVENT_STREAMON);
        m_Log.info("the host streams from %s (%s)", function.c_str(), node.c_str());
    }
}

// Follows a growing file: read holds the inode and the number of bytes consumed, and each call
// queues the complete lines added since.
void UsbControlDir::ReadInput(const std::string& busId, const std::string& hostPath, InputRead& read)
{
    struct stat st;
    if (::stat(hostPath.c_str(), &st) != 0)
        return;
    const uintmax_t size = static_cast<uintmax_t>(st.st_size);
    // Another inode or a smaller size means a new file. With 40 bytes consumed and 12 now present,
    // reading restarts at 0.
    if (st.st_ino != read.file || size < read.bytes)
        read = {st.st_ino, 0}; // written anew
    if (size == read.bytes)
        return;
    std::ifstream in(hostPath, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read.bytes));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unfinished last line stays for a later scan: from "01 02\n03" six bytes are consumed and
    // "03" is read again.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos)
        return;
    read.bytes += end + 1;
    size_t at = 0;
    while (at <= end) {
        const size_t next = text.find('\n', at);
        QueueLine(busId, text.substr(at, next - at));
        at = next + 1;
    }
}

// A line is "82: 01 00", naming the endpoint in hexadecimal, or just "01 00". A line that cannot
// be used is logged and dropped; it is not kept for a device plugged later.
void UsbControlDir::QueueLine(const std::string& busId, const std::string& line)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return;
    UsbDeviceSpec spec;
    uint32_t devid = 0;
    if (!UsbHost::Instance().Describe(busId, &spec, &devid)) {
        m_Log.warn("%s.input: no device at %s; report dropped", busId.c_str(), busId.c_str());
        return;
    }
    const std::set<uint8_t> endpoints = InterruptInEndpoints(spec);
    std::vector<uint8_t> endpoint, report;
    const size_t colon = line.find(':');
    const bool named = colon != std::string::npos;
    if ((named && (!ParseHex(line.substr(0, colon), endpoint) || endpoint.size() != 1)) ||
        !ParseHex(named ? line.substr(colon + 1) : line, report) || report.empty()) {
        m_Log.warn("%s.input: \"%s\" is no report in hexadecimal; dropped", busId.c_str(), line.c_str());
        return;
    }
    // Without a name the report goes to the lowest interrupt IN address, as the set is ordered.
    if (named ? !endpoints.count(endpoint[0]) : endpoints.empty()) {
        m_Log.warn("%s.input: the device has no such interrupt IN endpoint; report dropped", busId.c_str());
        return;
    }
    UsbHost::Instance().QueueInput(busId, named ? endpoint[0] : *endpoints.begin(), report);
}

// tell silences complaints about the content only. True means that UsbHost accepted the device,
// which also holds while an unpowered port keeps it waiting.
bool UsbControlDir::PlugFile(const std::string& busId, const std::string& hostPath, bool tell)
{
    UsbDeviceSpec spec;
    std::string why;
    bool stuck = false;
    std::ifstream in(hostPath);
    // The false argument makes bad text give a discarded value instead of an exception. A file
    // that could not be opened ends up there too.
    const nlohmann::json file = nlohmann::json::parse(in, nullptr, false);
    try {
        if (file.is_discarded())
            why = "not JSON";
        else if (ReadSpec(file, spec, why))
            stuck = file.contains("stuck") && file["stuck"].is_boolean() && file["stuck"].get<bool>();
    } catch (const nlohmann::json::exception& e) {
        why = e.what();
    }
    if (!why.empty()) {
        if (tell)
            m_Log.warn("%s.json: %s; nothing plugged", busId.c_str(), why.c_str());
        return false;
    }
    if (!UsbHost::Instance().Plug(busId, spec, stuck ? UsbHost::Plugged::KernelOnly : UsbHost::Plugged::Usable)) {
        m_Log.warn("%s.json: a device is plugged at %s already", busId.c_str(), busId.c_str());
        return false;
    }
    m_Log.info("plugged %s at %s%s", spec.name.c_str(), busId.c_str(), stuck ? " (for the kernel only)" : "");
    return true;
}

std::set<std::string> UsbControlDir::Plugged() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Plugged;
}

} // namespace SimBoard
