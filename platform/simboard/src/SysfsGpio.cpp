/*
 * Imitates the kernel's sysfs GPIO tree with plain files under the system root. Code that writes
 * such a file reports it to Sysfs::Written, which passes it to the one installed helper and then
 * to the gadget and USB/IP simulations. The helper journals the write, creates line directories on
 * export and tells watchers the level of output lines. Inputs are set from the test side by
 * writing the value file. Locks are taken in the order installed-helper lock, then m_Lock.
 */
#include "simboard/SysfsGpio.h"

#include "simboard/GadgetConfigfs.h"
#include "simboard/UsbipKernel.h"

#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace SimBoard {

namespace {

const std::string GPIO_ROOT = "/sys/class/gpio";
const std::string EXPORT_FILE = GPIO_ROOT + "/export";

struct Installed {
    std::mutex lock;
    SysfsGpio* helper = nullptr;
};

// A function-local static is built at first use, so it is ready whatever the order in which other
// static objects start up.
Installed& Current()
{
    static Installed i;
    return i;
}

std::string LinePath(unsigned gpio, const char* attribute)
{
    return Sys::Path(GPIO_ROOT + "/gpio" + std::to_string(gpio) + "/" + attribute);
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string, so a line that was never exported has no
// direction and no value.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A decimal number of at most nine digits, as the kernel parses it (a line end may follow).
bool ParseNumber(const std::string& text, unsigned& number)
{
    std::string t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    // Nine digits stay below 2^32, so the sum below cannot overflow; blank text is refused.
    if (t.empty() || t.size() > 9)
        return false;
    number = 0;
    for (char c : t) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// "<root>/gpioN/<attribute>" -> N and attribute.
bool ParseLinePath(const std::string& path, unsigned& gpio, std::string& attribute)
{
    // "/sys/class/gpio/gpio17/value" gives 17 and "value", while "gpiochip0/base" fails because
    // "chip0" is not a number.
    const std::string prefix = GPIO_ROOT + "/gpio";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t slash = path.find('/', prefix.size());
    if (slash == std::string::npos)
        return false;
    attribute = path.substr(slash + 1);
    return ParseNumber(path.substr(prefix.size(), slash - prefix.size()), gpio);
}

std::string BoardPath(const std::string& path)
{
    const std::string& root = Sys::Root::Get();
    // The slash check keeps root "/tmp/a" from being cut off "/tmp/ab/x"; paths outside the root
    // pass through unchanged.
    if (!root.empty() && path.compare(0, root.size(), root) == 0 && path.size() > root.size() &&
        path[root.size()] == '/')
        return path.substr(root.size());
    return path;
}

} // namespace

int Sysfs::Written(const std::string& boardPath, const std::string& text)
{
    {
        // Held during the whole callback, so the helper's destructor waits until a write in
        // progress is done. The scope ends before the other simulations are told.
        std::lock_guard<std::mutex> g(Current().lock);
        if (Current().helper)
            Current().helper->OnWritten(BoardPath(boardPath), text);
    }
    GadgetConfigfs::Notify(BoardPath(boardPath), text);
    return UsbipKernel::Dispatch(BoardPath(boardPath), text);
}

SysfsGpio::SysfsGpio()
{
    // Never the machine's own sysfs: without a system root the helper stays out.
    if (Sys::Root::Get().empty()) {
        log4cpp::Category::getInstance("qrl.simboard").error("no system root: simulated sysfs GPIO not installed");
        return;
    }
    fs::create_directories(Sys::Path(GPIO_ROOT));
    WriteFile(Sys::Path(EXPORT_FILE), "");
    std::lock_guard<std::mutex> g(Current().lock);
    Current().helper = this;
}

SysfsGpio::~SysfsGpio()
{
    std::lock_guard<std::mutex> g(Current().lock);
    // A later helper may have taken the place, and it must stay installed.
    if (Current().helper == this)
        Current().helper = nullptr;
}

void SysfsGpio::OnWritten(const std::string& boardPath, const std::string& text)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (Sys::Root::Get().empty())
        return;
    unsigned gpio = 0;
    std::string attribute;
    if (boardPath == EXPORT_FILE) {
        if (!ParseNumber(text, gpio))
            return;
        m_Journal.Add({gpio, "export", text});
        Export(gpio);
    } else if (ParseLinePath(boardPath, gpio, attribute) &&
               (attribute == "direction" || attribute == "value")) {
        m_Journal.Add({gpio, attribute, text});
        std::error_code ec;
        // Turning a line into an output starts it low, both in the file and for the watchers. Only
        // the first three characters count, so "out" with a line end matches too.
        if (attribute == "direction" && text.compare(0, 3, "out") == 0 && fs::exists(LinePath(gpio, "value"), ec)) {
            WriteFile(LinePath(gpio, "value"), "0");
            Drive(gpio, false);
        } else if (attribute == "value" && ReadFile(LinePath(gpio, "direction")).compare(0, 3, "out") == 0) {
            // The kernel takes any non-zero number as high.
            Drive(gpio, !text.empty() && text[0] >= '1' && text[0] <= '9');
        }
    }
}

void SysfsGpio::Watch(unsigned gpio, LevelSink sink)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Watchers[gpio].push_back(std::move(sink));
}

void SysfsGpio::Drive(unsigned gpio, bool high)
{
    auto it = m_Watchers.find(gpio);
    if (it == m_Watchers.end())
        return;
    // Sinks run in the order they were added, with both locks held, so a sink must not call back
    // into this class or Sysfs::Written: the mutexes are not recursive and it would deadlock.
    for (const LevelSink& sink : it->second)
        sink(high);
}

void SysfsGpio::Export(unsigned gpio)
{
    // Repeated exports are each recorded, although the line is made only once.
    m_Exports.push_back(gpio);
    MakeLine(gpio);
}

void SysfsGpio::MakeLine(unsigned gpio)
{
    std::error_code ec;
    const fs::path dir = Sys::Path(GPIO_ROOT + "/gpio" + std::to_string(gpio));
    // An existing line keeps its direction and value, so a second export or a SetInput does not
    // reset it.
    if (fs::exists(dir, ec))
        return;
    fs::create_directories(dir, ec);
    WriteFile(LinePath(gpio, "direction"), "in");
    WriteFile(LinePath(gpio, "value"), "0");
}

std::vector<unsigned> SysfsGpio::Exports() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Exports;
}

std::vector<SysfsGpio::Write> SysfsGpio::Journal() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Journal.Entries();
}

void SysfsGpio::ClearJournal()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Journal.Clear();
}

std::string SysfsGpio::Direction(unsigned gpio) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return ReadFile(LinePath(gpio, "direction"));
}

std::string SysfsGpio::Value(unsigned gpio) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return ReadFile(LinePath(gpio, "value"));
}

void SysfsGpio::SetInput(unsigned gpio, bool level)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (Sys::Root::Get().empty())
        return;
    // The line need not have been exported. Neither the export list nor the journal records this,
    // and no watcher is called.
    MakeLine(gpio);
    WriteFile(LinePath(gpio, "value"), level ? "1" : "0");
}

} // namespace SimBoard
