/*
 * Routes register accesses of C drivers to an IMemAdapter chosen per thread. The address hooks
 * first turn a physical address into an offset and drop what falls outside the window; the offset
 * hooks go straight to the adapter with no range check here. A XilHookWindow changes the choice
 * for its own thread alone.
 */
#include "hal/XilIo.h"

#include "hal/FpgaMemAdapter.h"

#include <log4cpp/Category.hh>

namespace {

thread_local IMemAdapter* t_Window = nullptr;

IMemAdapter& Window()
{
    return t_Window ? *t_Window : FpgaMemAdapter::Instance();
}

// The window offset of a physical address; false (with an error line) when
// the address lies outside the FPGA window.
bool ToOffset(uintptr_t address, uint32_t& offset, const char* what)
{
    const uint64_t a = address;
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // address.
    if (a < FpgaMemAdapter::FPGA_BASE || a - FpgaMemAdapter::FPGA_BASE >= FpgaMemAdapter::FPGA_SIZE) {
        log4cpp::Category::getInstance("quorlin.memadapter")
            .error("%s address 0x%llx refused: outside the FPGA window", what, static_cast<unsigned long long>(a));
        return false;
    }
    offset = static_cast<uint32_t>(a - FpgaMemAdapter::FPGA_BASE);
    return true;
}

} // namespace

XilHookWindow::XilHookWindow(IMemAdapter& window) : m_Previous(t_Window)
{
    t_Window = &window;
}

XilHookWindow::~XilHookWindow()
{
    // Brings back the outer window, so nested objects must end in reverse order on the thread that
    // made them.
    t_Window = m_Previous;
}

extern "C" {

uint32_t Xil_In32(uintptr_t address)
{
    uint32_t offset = 0;
    return ToOffset(address, offset, "Xil_In32") ? Window().Read(offset) : 0;
}

void Xil_Out32(uintptr_t address, uint32_t value)
{
    uint32_t offset = 0;
    if (ToOffset(address, offset, "Xil_Out32"))
        Window().Write(offset, value);
}

uint32_t Xil_In32WithOffset(uint32_t offset)
{
    return Window().Read(offset);
}

void Xil_Out32WithOffset(uint32_t offset, uint32_t value)
{
    Window().Write(offset, value);
}

} // extern "C"
