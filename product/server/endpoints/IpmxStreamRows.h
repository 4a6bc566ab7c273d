#pragma once
// The stream rows of an IPMX input or output group: instance .g.p.t.1 of
// group .g (path p 1 or 2, stream type t 1 video, 2 audio, 3 data) and the
// stream's channel id (IpmxCommon::GetChannelId). Shared by the IPMX inputs
// and outputs.

#include "common/IpmxCommon.h"
#include "trm/Oid.h"

#include <string>

namespace TRM { class CServerDataEngine; }

namespace IpmxStreamRows {

// Channel id of a row of the group, 0 when the instance names no stream of
// it.
unsigned ChannelIdOf(const TRM::COid& group, const TRM::COid& row);
// The row of a channel id.
TRM::COid RowInstance(const TRM::COid& group, unsigned channelId);

// Inserts the path-1 and path-2 rows of one stream type into list at
// listInst, writes prefix + "Label" (the type's label) and, where addressLabel
// holds no address, the group's default address there.
void InsertRows(TRM::CServerDataEngine& engine, const std::string& list, const TRM::COid& listInst,
                const TRM::COid& group, IpmxCommon::IpmxType_e type, const std::string& prefix,
                const std::string& addressLabel);

} // namespace IpmxStreamRows
