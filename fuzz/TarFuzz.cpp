// The archive listing and the member read of ZQ::CTarBall, with the bounds
// the update check uses, on any bytes.

#include "FuzzRoot.h"
#include "zq/TarBall.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Setup();
    const std::string path = Fuzz::WriteInput("/archive.tar", data, size);
    ZQ::CTarBall::Limits_t limits;
    limits.member = 1 << 20;
    limits.total = 4 << 20;
    limits.members = 256;
    ZQ::CTarBall tar(path, limits);
    for (const auto& entry : tar.Entries())
        (void)ZQ::CTarBall::IsSafeName(ZQ::CTarBall::MemberName(entry.name));
    (void)tar.HasDuplicateNames();
    std::string content;
    if (tar.Find("version", content, 4096) && content.size() > 4096)
        __builtin_trap(); // never more than asked for
    return 0;
}
