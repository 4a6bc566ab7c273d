#pragma once
// The update library's base of an installer: it keeps the progress and the
// stage of one installation, and reports progress through the virtual
// Progress, which an installer overrides to publish them.

#include <cstdint>

class CUpdate {
public:
    // Stages of an installation.
    enum UpdateStages_e : uint32_t {
        UPDATE_STAGE_STARTING = 0,  // the installation starts
        UPDATE_STAGE_UNPACKING = 1, // the image is unpacked and set up
        UPDATE_STAGE_ENDED = 3,     // the installation has ended, whatever its result
    };

    CUpdate() = default;
    virtual ~CUpdate() = default;

    // done of total units of work are done: keeps the percentage (0 when
    // total is 0), computed in 64 bits.
    virtual void Progress(unsigned done, unsigned total);

    // The percentage of done of total (0 when total is 0), at most UINT32_MAX.
    static uint32_t Percent(unsigned done, unsigned total);

protected:
    uint32_t m_Progress = 0;          // percentage last computed
    uint32_t m_PublishedProgress = 0; // percentage last published
    uint32_t m_Stage = UPDATE_STAGE_STARTING;          // current stage
    uint32_t m_PublishedStage = UPDATE_STAGE_STARTING; // stage last published
};
