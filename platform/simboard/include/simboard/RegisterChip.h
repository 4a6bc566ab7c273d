#pragma once
// A chip with 8-bit registers addressed by an 8-bit register pointer, the
// usual shape of the board's I2C devices. A write message sets the pointer
// from its first byte and stores the following bytes from there on; a read
// message returns bytes from the pointer on. The pointer advances after each
// byte except over a port register (a FIFO data port whose bytes the model
// produces or consumes).
//
// A paged chip has a page register (0xFF) present on every page: writing it
// selects the page of the registers accessed after it. A paged chip can also
// have an access window: pages other than the default one may be selected only
// while the window register of the default page holds 1; a selection made with
// the window closed still happens but is recorded as a fault.
//
// Everything a host does is journaled (sys/Journal.h); tests read the journal, set and get
// registers, queue values for the next reads of a register and check the
// faults (protocol errors the model noticed). Thread-safe.

#include "simboard/I2cDevice.h"
#include "sys/Journal.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace SimBoard {

class RegisterChip : public I2cDevice {
public:
    static constexpr uint8_t PAGE_REGISTER = 0xFF;

    struct Access {
        uint8_t page;
        uint8_t reg;
        uint8_t value;
        bool write;
    };

    // An unpaged chip (every register on page 0).
    explicit RegisterChip(const std::string& name);
    // A paged chip that starts on the default page.
    RegisterChip(const std::string& name, uint8_t defaultPage);

    bool OnWrite(const uint8_t* data, size_t length) override;
    bool OnRead(uint8_t* data, size_t length) override;

    const std::string& Name() const { return m_Name; }

    uint8_t Get(uint8_t page, uint8_t reg) const;
    void Set(uint8_t page, uint8_t reg, uint8_t value);
    // The page selected now (0 for an unpaged chip).
    uint8_t Page() const;

    // The next reads of the register answer these values, one per read,
    // before the register answers as usual again.
    void QueueReads(uint8_t page, uint8_t reg, const std::vector<uint8_t>& values);

    // Every register access of the host, oldest first; page selections are
    // writes of the page register.
    std::vector<Access> Journal() const;
    // The values the host wrote to one register, oldest first (the page
    // register counts on every page).
    std::vector<uint8_t> WrittenValues(uint8_t page, uint8_t reg) const;
    size_t WriteCount() const;
    size_t ReadCount(uint8_t page, uint8_t reg) const;
    void ClearJournal();

    void SetAccessWindow(uint8_t windowRegister);

    std::vector<std::string> Faults() const;
    void ClearFaults();

protected:
    // Hooks for chip models; called with m_Lock held.
    virtual void AfterWrite(uint8_t page, uint8_t reg, uint8_t value);
    virtual bool IsPort(uint8_t page, uint8_t reg) const;
    virtual uint8_t ReadPort(uint8_t page, uint8_t reg);

    // Register storage (m_Lock held).
    uint8_t& Reg(uint8_t page, uint8_t reg);
    void Fault(const std::string& text);
    // The state a chip starts in after a reset (m_Lock held): the default
    // page selected, the access window closed, the register pointer at 0.
    // Register contents, queued reads and the journal are kept.
    void RestartLocked();

    mutable std::mutex m_Lock;

private:
    void WriteByte(uint8_t value);
    uint8_t ReadByte();

    const std::string m_Name;
    const bool m_Paged;
    const uint8_t m_DefaultPage;
    bool m_HasWindow = false;
    uint8_t m_WindowRegister = 0;
    uint8_t m_Page;
    uint8_t m_Pointer = 0;
    std::map<uint8_t, std::array<uint8_t, 256>> m_Pages;
    std::map<std::pair<uint8_t, uint8_t>, std::deque<uint8_t>> m_Queued;
    Sys::Journal<Access> m_Journal;
    std::vector<std::string> m_Faults;
};

} // namespace SimBoard
