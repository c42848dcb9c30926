/*
 * Checks that a stream longer than kKeptOutputBytes is reduced to its beginning, a note with the
 * count of bytes left out, and its end, while a shorter one stays unchanged. The first two tests
 * send each stream through kept_output in one call and through a KeptOutput fed in chunks, and
 * both ways must give the same text.
 */
#include "vorn_agent/exec/output_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::exec {
namespace {

constexpr std::size_t kHead = kKeptOutputBytes - kKeptTailBytes;

std::string lines(std::size_t bytes, const std::string& line) {
  std::string out;
  while (out.size() + line.size() + 1 <= bytes) out += line + "\n";
  // Dots fill the rest once no further whole line fits, so the result has exactly `bytes` bytes.
  out.append(bytes - out.size(), '.');
  return out;
}

// The stream given in pieces of `chunk` bytes, as the SSH client reads it.
std::string kept_in_chunks(const std::string& stream, std::size_t chunk) {
  KeptOutput kept;
  for (std::size_t at = 0; at < stream.size(); at += chunk) kept.append(stream.substr(at, chunk));
  EXPECT_EQ(kept.received(), stream.size());
  return kept.text();
}

TEST(KeptOutput, StreamsUpToTheLimitStayWhole) {
  // kHead + 1 is the first size that reaches past the kept beginning, so head and tail must be
  // joined again without a gap or a note.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, kHead + 1, kKeptOutputBytes}) {
    const std::string stream = lines(size, "line of output");
    EXPECT_EQ(kept_output(stream), stream) << size;
    EXPECT_EQ(kept_in_chunks(stream, 4096), stream) << size;
  }
}

TEST(KeptOutput, LongerStreamsKeepWholeLinesOfTheirBeginningAndEnd) {
  const std::string first = "FIRST\n";
  const std::string last = "VORN_BACKUP_PATH=/root/vorn-backups/x.tgz\n";
  for (const std::size_t size :
       {kKeptOutputBytes + 1, 3 * kKeptOutputBytes, 10 * kKeptOutputBytes}) {
    SCOPED_TRACE(size);
    const std::string stream = first + lines(size, "password: CanarySecret1234 and more") + last;
    for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1} << 20, stream.size()}) {
      const std::string text = kept_in_chunks(stream, chunk);
      EXPECT_EQ(text, kept_output(stream));
      // The 64 extra bytes are room for the note.
      EXPECT_LE(text.size(), kKeptOutputBytes + 64);
      EXPECT_EQ(text.rfind(first, 0), 0u);
      EXPECT_EQ(text.substr(text.size() - last.size()), last);
      // Only whole lines of the stream stand on either side of the note, so
      // no key word is parted from its value.
      const std::size_t note = text.find("[... ");
      ASSERT_NE(note, std::string::npos);
      const std::size_t note_end = text.find(" bytes of output left out ...]\n", note);
      ASSERT_NE(note_end, std::string::npos);
      const std::string head = text.substr(0, note);
      const std::string tail = text.substr(text.find('\n', note_end) + 1);
      EXPECT_EQ(head.back(), '\n');
      EXPECT_EQ(tail.rfind("password: CanarySecret1234 and more\n", 0), 0u) << tail.substr(0, 80);
      const std::size_t left_out = std::stoul(text.substr(note + 5, note_end - note - 5));
      // Bytes given up at either side to avoid a cut line must be counted in the note as well, or
      // this sum falls short.
      EXPECT_EQ(head.size() + left_out + tail.size(), stream.size());
    }
  }
}

TEST(KeptOutput, ALineWithoutEndIsCutBetweenCharacters) {
  std::string stream;
  while (stream.size() < 2 * kKeptOutputBytes) stream += "Ж";  // two bytes each
  stream += "x";  // the tail then starts in the middle of a letter
  const std::string text = kept_output(stream);
  const std::size_t note = text.find("\n[... ");
  ASSERT_NE(note, std::string::npos);
  const std::string head = text.substr(0, note);
  const std::string tail = text.substr(text.find("...]\n") + 5);
  // With two-byte letters an odd length would mean a letter cut in half.
  EXPECT_EQ(head.size() % 2, 0u);
  EXPECT_EQ(head.rfind("Ж"), head.size() - 2);
  EXPECT_EQ(tail.rfind("Ж", 0), 0u);
  EXPECT_EQ(tail.back(), 'x');
  // Moving the cut to the next whole letter makes the tail shorter, never longer.
  EXPECT_LE(tail.size(), kKeptTailBytes);
}

}  // namespace
}  // namespace vorn::exec
