#pragma once
// Sizes and limits of the HTTP API, each named once.

#include <cstddef>
#include <cstdint>

namespace lm::api {

// /download pieces are views of one buffer of this size per request.
inline constexpr std::size_t kDownloadChunkBytes = 256 * 1024;
// Length of a /download without a `bytes` parameter: 25 MiB.
inline constexpr std::uint64_t kDownloadDefaultBytes = 25ull * 1024 * 1024;
// Longer requests are cut to 2 GiB, not refused.
inline constexpr std::uint64_t kDownloadMaxBytes = 2ull * 1024 * 1024 * 1024;
// Buffered request bodies (/api/result, /api/rtc/offer) stop here: 2 MiB.
inline constexpr std::size_t kBufferedBodyMaxBytes = 2 * 1024 * 1024;

}  // namespace lm::api
