// What a writer can write, as the reload learns it from the drive: one bit
// per kind of medium (Config::writerMedia).
#pragma once

#include <cstdint>

enum WriterMedia : uint32_t {
    kWritesCDR = 1u << 0,
    kWritesCDRW = 1u << 1,
    kWritesDVDminusR = 1u << 2,
    kWritesDVDRAM = 1u << 3,
    kWritesDVDplusR = 1u << 4,
    kWritesDVDplusRW = 1u << 5,
};
constexpr uint32_t kWritesCD = kWritesCDR | kWritesCDRW;
constexpr uint32_t kWritesDVDplus = kWritesDVDplusR | kWritesDVDplusRW;
