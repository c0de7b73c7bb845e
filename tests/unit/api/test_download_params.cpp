/*
 * Checks the download endpoint: parse_download_params turns a query string into an optional byte
 * count or an error text, and download turns that count into a response whose stream() hands out
 * pieces until it returns empty. The table pins down which query strings are accepted. The body
 * test checks the byte pattern, the piece size and the length cap.
 */
#include "api/handlers.hpp"

#include <gtest/gtest.h>

using lm::api::parse_download_params;

TEST(DownloadParams, Table) {
  struct Case {
    const char* query;
    bool ok;
    // Empty when the query has no bytes member; it is compared only for accepted queries.
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"", true, {}},
      {"ts=0.123", true, {}},
      {"bytes=0", true, 0},
      {"bytes=300&ts=1", true, 300},
      {"ts=1&bytes=2147483648", true, 2147483648ull},
      {"bytes=18446744073709551615", true, 18446744073709551615ull},
      {"by%74es=5", true, 5},  // names are percent-decoded
      {"bytes=abc", false, {}},
      {"bytes=-1", false, {}},
      {"bytes=", false, {}},
      {"bytes", false, {}},
      {"bytes=1.5", false, {}},
      {"bytes=18446744073709551616", false, {}},
      {"bytes=1&bytes=2", false, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_download_params(c.query);
    ASSERT_EQ(got.ok(), c.ok) << c.query;
    if (c.ok) EXPECT_EQ(got->bytes, c.bytes) << c.query;
    else EXPECT_FALSE(got.error().empty());
  }
}

TEST(Download, BodyFollowsTheBytePattern) {
  // 262144 and 262145 sit on either side of one piece: 262144 bytes give one piece, 262145 give
  // two.
  for (std::uint64_t n : {0ull, 1ull, 300ull, 262144ull, 262145ull, 600000ull}) {
    auto r = lm::api::download(lm::api::DownloadParams{n});
    ASSERT_EQ(r.stream_length, n);
    std::uint64_t i = 0;
    int pieces = 0;
    while (auto piece = r.stream()) {
      ++pieces;
      const auto* p = static_cast<const unsigned char*>(piece->data());
      // i counts across all pieces, so byte i of the whole body must be i mod 256; for example,
      // byte 300 is 44.
      for (std::size_t k = 0; k < piece->size(); ++k, ++i) ASSERT_EQ(p[k], i % 256) << "byte " << i;
    }
    EXPECT_EQ(i, n);
    // Pieces hold at most 262144 bytes, so the count is n rounded up: 600000 gives 862143 / 262144
    // = 3 pieces, and 0 gives none.
    EXPECT_EQ(pieces, static_cast<int>((n + 262143) / 262144));
  }
  // A request above 2147483648 bytes is cut to that length, and an absent count gives 26214400
  // bytes.
  auto capped = lm::api::download(lm::api::DownloadParams{5000000000ull});
  EXPECT_EQ(capped.stream_length, 2147483648ull);
  EXPECT_EQ(lm::api::download({}).stream_length, 26214400ull);
}
