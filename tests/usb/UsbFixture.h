#pragma once
// The simulated board's USB host port, emptied before and after each test,
// and a switch to the board's back ends (which on this machine only
// initialise and list: nothing opens or claims a device of the machine).

#include "simboard/UsbCatalogue.h"
#include "simboard/UsbHost.h"
#include "sys/Backend.h"

#include <gtest/gtest.h>

namespace UsbTest {

class UsbFixture : public ::testing::Test {
protected:
    void SetUp() override { Host().Reset(); }
    void TearDown() override { Host().Reset(); }
    static SimBoard::UsbHost& Host() { return SimBoard::UsbHost::Instance(); }
};

class BoardBackend : public ::testing::Test {
protected:
    void SetUp() override { Sys::SetBackend(Sys::Backend::Board); }
    void TearDown() override { Sys::SetBackend(Sys::Backend::Sim); }
};

} // namespace UsbTest
