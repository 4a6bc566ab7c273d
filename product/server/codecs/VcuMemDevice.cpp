// The codec unit's DMA buffers lie in the physical memory device, opened
// here as every other window of it is.

#include "hal/MemDevice.h"
#include "vcu/MemDevice.h"

extern "C" bool Vcu_OpenMemDevice(ZQ::CFile* file)
{
    return file && MemDevice::Open(*file);
}
