/*
 * Keeps one set of four MDIO models for the process and finds them by physical base address. The
 * first Find fits them with PHYs, and Reset fits them afresh.
 */
#include "simboard/MacBlocks.h"

#include <array>
#include <mutex>

namespace SimBoard {
namespace MacBlocks {

namespace {

const std::array<uint64_t, 4> BASES{MAC0_BASE, MAC1_BASE, MAC2_BASE, MAC3_BASE};

struct Blocks {
    std::mutex lock;
    bool fitted = false;
    std::array<MacMdioModel, 4> models;
};

Blocks& TheBlocks()
{
    static Blocks blocks;
    return blocks;
}

// The caller holds blocks.lock. The models are reset in place, so pointers from Find stay valid,
// but the PHYs behind them are new.
void FitLocked(Blocks& blocks)
{
    for (auto& m : blocks.models)
        m.Reset();
    blocks.fitted = true;
    auto phy = [](bool up, unsigned mbps) {
        auto p = std::make_shared<PhyModel>(PhyModel::CHIP_YT8521S);
        p->SetLink(up, mbps, up);
        return p;
    };
    MacMdioModel& mac0 = blocks.models[0];
    mac0.Attach(ETH0_PHY, phy(true, 1000));
    mac0.Attach(ETH1_PHY, phy(true, 100));
    mac0.Attach(ETH2_PHY, phy(false, 10));
}

} // namespace

MacMdioModel* Find(uint64_t physicalBase)
{
    Blocks& blocks = TheBlocks();
    std::lock_guard<std::mutex> g(blocks.lock);
    if (!blocks.fitted)
        FitLocked(blocks);
    // BASES and models share their index, so their order must match.
    for (size_t i = 0; i < BASES.size(); ++i)
        if (BASES[i] == physicalBase)
            return &blocks.models[i];
    return nullptr;
}

void Reset()
{
    Blocks& blocks = TheBlocks();
    std::lock_guard<std::mutex> g(blocks.lock);
    FitLocked(blocks);
}

} // namespace MacBlocks
} // namespace SimBoard
