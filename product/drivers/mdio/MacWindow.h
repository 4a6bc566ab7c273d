#pragma once
// The register window of one Ethernet MAC controller block, through which its
// MDIO bus is driven. On the board it is a MemAdapter mapping of "/dev/mem".
// On the simulated board the block's model (SimBoard::MacBlocks) answers
// instead, so that MDIO frames reach the simulated PHYs: the simulated
// "/dev/mem" is plain memory that cannot run a frame. Either window refuses
// offsets outside it or not a multiple of 4 (reads give 0).

#include "hal/IMemAdapter.h"
#include "zq/PtrRef.h"

namespace MacWindow {

ZQ::CPtrRef<IMemAdapter> Open(unsigned physicalBase, unsigned size);

} // namespace MacWindow
