#pragma once
// Which devices the process drives: the simulated board (device models,
// recorded commands) or the real board (device nodes, commands run).

namespace Sys {

enum class Backend { Sim, Board };

void SetBackend(Backend backend);
Backend GetBackend();
inline bool IsSimulated() { return GetBackend() == Backend::Sim; }

} // namespace Sys
