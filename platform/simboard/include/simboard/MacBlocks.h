#pragma once
// The four Ethernet MAC register blocks of the simulated board (4 KiB each at
// physical 0xff0b0000, 0xff0c0000, 0xff0d0000 and 0xff0e0000), one model per
// block for the whole process, fitted as the board is: three YT8521S PHYs on
// the MDIO bus of the first MAC, at address 3 (eth0: link up, 1000 Mbit/s full
// duplex), 5 (eth1: link up, 100 Mbit/s full duplex) and 1 (eth2: no link).
// The other buses carry no PHY; tests attach what they need.

#include "simboard/MacMdioModel.h"

#include <cstdint>

namespace SimBoard {
namespace MacBlocks {

constexpr uint64_t MAC0_BASE = 0xff0b0000;
constexpr uint64_t MAC1_BASE = 0xff0c0000;
constexpr uint64_t MAC2_BASE = 0xff0d0000;
constexpr uint64_t MAC3_BASE = 0xff0e0000;
constexpr unsigned ETH0_PHY = 3;
constexpr unsigned ETH1_PHY = 5;
constexpr unsigned ETH2_PHY = 1;

// The model of the block at a physical base (it lives as long as the
// process); nullptr for any other address.
MacMdioModel* Find(uint64_t physicalBase);

// Back to the board as fitted, in place: fresh PHY models, no frames, faults
// or busy interface.
void Reset();

} // namespace MacBlocks
} // namespace SimBoard
