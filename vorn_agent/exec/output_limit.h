#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What the agent keeps of one output stream of a command it runs. The
// remote scripts print at most a few hundred KiB (their lists are capped),
// so their output stays whole; a host that prints without end costs the
// agent a bounded amount of memory and yields a bounded answer. Of a longer
// output the agent keeps its beginning and its end, where the scripts'
// report lines and markers stand, with one line between them that says how
// much was left out.
namespace vorn::exec {

// Bytes of one stream kept whole; of a longer stream, this many bytes are
// kept in all, the last kKeptTailBytes of them from its end.
inline constexpr std::size_t kKeptOutputBytes = std::size_t{1} << 20;
inline constexpr std::size_t kKeptTailBytes = std::size_t{64} << 10;

class KeptOutput {
 public:
  // Takes the next bytes of the stream; holds at most about
  // kKeptOutputBytes + kKeptTailBytes of them at any time.
  void append(std::string_view bytes);

  // Every byte of the stream when it was no longer than kKeptOutputBytes;
  // else its beginning, the line "[... N bytes of output left out ...]" and
  // its end, cut at line ends where the stream has them near the cuts (so
  // that no key word of a secret is parted from its value) and never inside
  // a UTF-8 sequence.
  std::string text() const;

  // How many bytes the stream has brought so far.
  std::size_t received() const { return received_; }

 private:
  std::string head_;
  std::string tail_;  // the latest bytes after head_, trimmed now and then
  std::size_t received_ = 0;
};

// The kept text of a stream already gathered whole.
std::string kept_output(std::string_view bytes);

}  // namespace vorn::exec
