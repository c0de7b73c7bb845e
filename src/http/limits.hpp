#pragma once
// Every size and time limit of the HTTP platform, named once.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lm::http {

// A TLS handshake that has not finished by then closes its connection, so a
// client that connects and says nothing holds a descriptor for this long only.
inline constexpr std::chrono::seconds tls_handshake_limit{10};

// An accept that fails for lack of resources (no free descriptor, no memory)
// is retried after this pause instead of spinning.
inline constexpr std::chrono::seconds accept_retry_pause{1};

// Size of one request-body piece handed to a handler, and of one socket read
// while a body streams in: large reads keep uploads cheap per byte.
inline constexpr std::size_t body_piece_bytes = 256 * 1024;

// Bytes asked for per socket read while looking for a request head.
inline constexpr std::size_t head_read_bytes = 64 * 1024;

// Request head (request line and header fields), HTTP/1.1 and HTTP/2 alike.
inline constexpr std::uint32_t head_limit_bytes = 64 * 1024;

// A request body the handler left unread is read and dropped up to this many
// bytes so that the connection stays usable; beyond that HTTP/1.1 closes the
// connection and HTTP/2 resets the stream.
inline constexpr std::uint64_t drain_limit_bytes = 4 * 1024 * 1024;

// When a connection is closed with request bytes still arriving, the server
// first stops sending, then reads and drops for at most this long, so that the
// client sees the answer before the connection is torn down.
inline constexpr std::chrono::seconds linger_limit{2};

// HTTP/2 flow control. Received bytes are handed to handlers (and given back
// to the window) as they arrive, so the windows only bound what one stream or
// one connection may queue; they are large so that uploads are never held back
// by window updates.
inline constexpr std::int32_t h2_stream_window_bytes = 8 * 1024 * 1024;
inline constexpr std::int32_t h2_connection_window_bytes = 32 * 1024 * 1024;
// Largest DATA frame a client may send us; large frames mean fewer callbacks.
inline constexpr std::uint32_t h2_max_frame_bytes = 256 * 1024;
inline constexpr std::uint32_t h2_max_concurrent_streams = 128;
// Bytes received per socket read on an HTTP/2 connection.
inline constexpr std::size_t h2_read_bytes = 256 * 1024;
// One socket write gathers frames up to about this many bytes (payload
// referenced, not copied).
inline constexpr std::size_t h2_write_batch_bytes = 1024 * 1024;

}  // namespace lm::http
