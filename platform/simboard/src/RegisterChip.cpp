/*
 * Simulates a chip whose 8-bit registers are reached through a pointer, with or without pages. The
 * first byte of a write sets the pointer; further bytes, and later reads, work at the pointer,
 * which moves on unless the register is a port. Bytes moved this way go into a journal that tests
 * can query. One plain mutex guards all state: the public methods take it, while the byte-level
 * helpers expect it to be held.
 */
#include "simboard/RegisterChip.h"

#include <log4cpp/Category.hh>

#include <cstdio>

namespace SimBoard {

RegisterChip::RegisterChip(const std::string& name)
    : m_Name(name), m_Paged(false), m_DefaultPage(0), m_Page(0)
{
}

RegisterChip::RegisterChip(const std::string& name, uint8_t defaultPage)
    : m_Name(name), m_Paged(true), m_DefaultPage(defaultPage), m_Page(defaultPage)
{
}

bool RegisterChip::OnWrite(const uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (length == 0)
        return true;
    // A write of this byte alone just places the pointer for a later read. The bytes 0x10 0xAA
    // 0xBB store 0xAA at 0x10 and 0xBB at 0x11.
    m_Pointer = data[0];
    for (size_t i = 1; i < length; ++i)
        WriteByte(data[i]);
    return true;
}

bool RegisterChip::OnRead(uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> g(m_Lock);
    for (size_t i = 0; i < length; ++i)
        data[i] = ReadByte();
    return true;
}

void RegisterChip::WriteByte(uint8_t value)
{
    // Both are copied first because the write may switch the page; the journal and AfterWrite get
    // the page that was selected before.
    const uint8_t reg = m_Pointer;
    const uint8_t page = m_Page;
    m_Journal.Add({page, reg, value, true});
    if (m_Paged && reg == PAGE_REGISTER) {
        // The window counts as open while its register on the default page holds 1. A fault is
        // only noted; the page is switched all the same.
        if (m_HasWindow && value != m_DefaultPage && Reg(m_DefaultPage, m_WindowRegister) != 1) {
            char text[96];
            std::snprintf(text, sizeof(text), "page 0x%02X selected with the access window closed", value);
            Fault(text);
        }
        m_Page = value;
    } else {
        Reg(page, reg) = value;
    }
    AfterWrite(page, reg, value);
    // A port keeps the pointer, so a burst goes into one register. Elsewhere register 0xFF is
    // followed by 0x00.
    if (!IsPort(page, reg))
        ++m_Pointer;
}

uint8_t RegisterChip::ReadByte()
{
    const uint8_t reg = m_Pointer;
    const uint8_t page = m_Page;
    uint8_t value;
    // Queued values come before everything else, even a port or the page register, and leave the
    // stored value alone. Once they run out, normal reads resume.
    auto queued = m_Queued.find({page, reg});
    if (queued != m_Queued.end() && !queued->second.empty()) {
        value = queued->second.front();
        queued->second.pop_front();
    } else if (m_Paged && reg == PAGE_REGISTER) {
        value = m_Page;
    } else if (IsPort(page, reg)) {
        value = ReadPort(page, reg);
    } else {
        value = Reg(page, reg);
    }
    m_Journal.Add({page, reg, value, false});
    if (!IsPort(page, reg))
        ++m_Pointer;
    return value;
}

// Looks without side effects: no journal entry, no queued value used up, and a page not touched so
// far reads as 0 without being created.
uint8_t RegisterChip::Get(uint8_t page, uint8_t reg) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    const uint8_t p = m_Paged ? page : 0;
    if (m_Paged && reg == PAGE_REGISTER)
        return m_Page;
    auto it = m_Pages.find(p);
    return it == m_Pages.end() ? 0 : it->second[reg];
}

// Goes past the journal, AfterWrite and the window check.
void RegisterChip::Set(uint8_t page, uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> g(m_Lock);
    Reg(page, reg) = value;
}

uint8_t RegisterChip::Page() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Page;
}

void RegisterChip::QueueReads(uint8_t page, uint8_t reg, const std::vector<uint8_t>& values)
{
    std::lock_guard<std::mutex> g(m_Lock);
    auto& q = m_Queued[{m_Paged ? page : uint8_t(0), reg}];
    q.insert(q.end(), values.begin(), values.end());
}

std::vector<RegisterChip::Access> RegisterChip::Journal() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Journal.Entries();
}

std::vector<uint8_t> RegisterChip::WrittenValues(uint8_t page, uint8_t reg) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    std::vector<uint8_t> values;
    // The page register is the same on each page, so its writes match whatever page was selected
    // at the time.
    for (const Access& a : m_Journal)
        if (a.write && a.reg == reg && (a.page == (m_Paged ? page : 0) || (m_Paged && reg == PAGE_REGISTER)))
            values.push_back(a.value);
    return values;
}

// Counts data bytes, not transfers: 0x10 0xAA 0xBB adds two, as the pointer byte is not
// journalled.
size_t RegisterChip::WriteCount() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    size_t n = 0;
    for (const Access& a : m_Journal)
        n += a.write ? 1 : 0;
    return n;
}

size_t RegisterChip::ReadCount(uint8_t page, uint8_t reg) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    size_t n = 0;
    for (const Access& a : m_Journal)
        if (!a.write && a.reg == reg && (a.page == (m_Paged ? page : 0) || (m_Paged && reg == PAGE_REGISTER)))
            ++n;
    return n;
}

void RegisterChip::ClearJournal()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Journal.Clear();
}

void RegisterChip::SetAccessWindow(uint8_t windowRegister)
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Has no effect on a chip without pages. The register itself is not changed here.
    m_HasWindow = m_Paged;
    m_WindowRegister = windowRegister;
}

std::vector<std::string> RegisterChip::Faults() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Faults;
}

void RegisterChip::ClearFaults()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Faults.clear();
}

// Called with m_Lock held, so an override must use Reg and not Get or Set, which would deadlock.
void RegisterChip::AfterWrite(uint8_t, uint8_t, uint8_t) {}

bool RegisterChip::IsPort(uint8_t, uint8_t) const { return false; }

uint8_t RegisterChip::ReadPort(uint8_t page, uint8_t reg) { return Reg(page, reg); }

// Creates the page on first use, filled with zeros. Without pages, all numbers lead to page 0.
uint8_t& RegisterChip::Reg(uint8_t page, uint8_t reg)
{
    auto& regs = m_Pages.try_emplace(m_Paged ? page : 0).first->second;
    return regs[reg];
}

// The caller must hold m_Lock. Other registers, the journal, queued reads and faults survive the
// restart.
void RegisterChip::RestartLocked()
{
    m_Page = m_DefaultPage;
    m_Pointer = 0;
    if (m_HasWindow)
        Reg(m_DefaultPage, m_WindowRegister) = 0;
}

void RegisterChip::Fault(const std::string& text)
{
    log4cpp::Category::getInstance("qrl.simboard").warn("%s: %s", m_Name.c_str(), text.c_str());
    m_Faults.push_back(text);
}

} // namespace SimBoard
