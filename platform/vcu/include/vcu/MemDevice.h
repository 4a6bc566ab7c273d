#pragma once
// The hook through which the DMA allocator opens the physical memory device
// ("/dev/mem" on the board, the simulated device below the system root
// elsewhere). The library only declares it; the program defines it.

namespace ZQ { class CFile; }

// Opens the device for reading and writing into file; false when it cannot.
extern "C" bool Vcu_OpenMemDevice(ZQ::CFile* file);
