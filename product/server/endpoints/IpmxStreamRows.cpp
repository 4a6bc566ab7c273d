/*
 * Maps between a stream's row instance and its channel id, and fills a group with the two path
 * rows of one stream type. The digit order group, path, type, 1 is shared by all three functions,
 * so a change to it must reach each of them.
 */
#include "endpoints/IpmxStreamRows.h"

#include "trm/DataEngine.h"
#include "zq/IpAddress.h"

namespace IpmxStreamRows {

unsigned ChannelIdOf(const TRM::COid& group, const TRM::COid& row)
{
    // The fourth digit must be present but its value is not compared.
    if (row.GetDigitCount() < 4 || row.GetDigitL(0) != group.GetDigitL(0))
        return 0;
    const uint32_t p = row.GetDigitL(1);
    const uint32_t t = row.GetDigitL(2);
    // Checked at full width before the casts below, since a path digit of 257 would otherwise
    // narrow to 1.
    if (p < 1 || p > 2 || t < 1 || t > 3)
        return 0;
    return IpmxCommon::GetChannelId(static_cast<uint8_t>(t), static_cast<uint8_t>(p));
}

TRM::COid RowInstance(const TRM::COid& group, unsigned channelId)
{
    TRM::COid row = group;
    row.Append(IpmxCommon::GetPathChnByChannelId(channelId))
        .Append(IpmxCommon::GetIpmxTypeByChannelId(channelId))
        .Append(1);
    return row;
}

void InsertRows(TRM::CServerDataEngine& engine, const std::string& list, const TRM::COid& listInst,
                const TRM::COid& group, IpmxCommon::IpmxType_e type, const std::string& prefix,
                const std::string& addressLabel)
{
    // Group digits count from 1 and the index from 0, so group .2 gives index 1.
    const uint8_t index = static_cast<uint8_t>(group.GetDigitL(0) - 1u);
    for (uint32_t p = 1; p <= 2; ++p) {
        TRM::COid row = group;
        row.Append(p).Append(type).Append(1);
        engine.InsertRow(list, listInst, row, TRM::CParam());
        engine.UpdateVar(prefix + "Label", row, IpmxCommon::GetIpmxTypeLabel(type));
        const ZQ::CIpAddress current(
            engine.GetVarByPath("trm.server", addressLabel + row.OidStr()).GetValue().ToString(""));
        // Only an empty address takes the default; one already held by the row stays.
        if (current.IsEmpty()) {
            const ZQ::CIpAddress address =
                IpmxCommon::GetDefaultIpAddress(index, type, static_cast<IpmxCommon::PathChannel_e>(p));
            engine.UpdateVar(addressLabel, row, address.ToString());
        }
    }
}

} // namespace IpmxStreamRows
