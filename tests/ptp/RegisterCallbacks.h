#pragma once
// The register callbacks the stack's register objects are handed, onto a
// register window of the test (TestSupport::RegisterModel, with the device
// models of the simulated board attached as a test likes). One at a time:
// the callbacks are plain functions. Reads and writes of chosen registers
// can be made to fail.

#include "RegisterModel.h"

#include <cstdint>
#include <functional>
#include <set>

class RegisterCallbacks {
public:
    explicit RegisterCallbacks(TestSupport::RegisterModel& mem) : m_Mem(mem) { Current() = this; }
    ~RegisterCallbacks() { Current() = nullptr; }
    RegisterCallbacks(const RegisterCallbacks&) = delete;
    RegisterCallbacks& operator=(const RegisterCallbacks&) = delete;

    static int Read(uint32_t offset, uint32_t* value)
    {
        RegisterCallbacks& self = *Current();
        if (self.failReads.count(offset))
            return -5;
        *value = self.m_Mem.Read(offset);
        if (self.afterRead)
            self.afterRead(offset, *value);
        return 0;
    }
    static int Write(uint32_t offset, uint32_t value)
    {
        RegisterCallbacks& self = *Current();
        if (self.failWrites.count(offset))
            return -5;
        self.m_Mem.Write(offset, value);
        return 0;
    }
    static int BlockRead(uint32_t count, uint32_t* offsets, uint32_t* values)
    {
        for (uint32_t i = 0; i < count; ++i)
            if (int result = Read(offsets[i], &values[i]))
                return result;
        return 0;
    }

    // Accesses of these offsets give -5 and change nothing.
    std::set<uint32_t> failReads;
    std::set<uint32_t> failWrites;
    // Runs after each successful read (the window unlocked), with what it
    // read: a test acts on the board at a chosen point of a driver's work.
    std::function<void(uint32_t offset, uint32_t value)> afterRead;

private:
    static RegisterCallbacks*& Current()
    {
        static RegisterCallbacks* current = nullptr;
        return current;
    }

    TestSupport::RegisterModel& m_Mem;
};
