/*
 * Turns units of work done into the percentage kept in m_Progress.
 */
#include "update/Update.h"

#include <algorithm>
#include <limits>

void CUpdate::Progress(unsigned done, unsigned total)
{
    m_Progress = Percent(done, total);
}

uint32_t CUpdate::Percent(unsigned done, unsigned total)
{
    if (total == 0)
        return 0;
    // Rounds down: 2 of 3 gives 200 / 3 = 66. done above total exceeds 100.
    const uint64_t percent = static_cast<uint64_t>(done) * 100u / total;
    return static_cast<uint32_t>(std::min<uint64_t>(percent, std::numeric_limits<uint32_t>::max()));
}
