/*
 * Checks which context's sink receives emitted text, and that a retried stream passes each part of
 * an answer on once.
 */
#include "app/token_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace token_stream_test {

TEST(TokenStreamTest, EmitReachesTheSinkBoundForTheTaskOnly) {
  const exec::TaskContext root(std::make_shared<exec::VirtualClock>());
  std::vector<std::string> outer, inner;
  TokenStream::emit(root, "dropped: nothing bound");
  EXPECT_EQ(TokenStream::sink(root), nullptr);

  const auto job = TokenStream::bind(root, [&](std::string_view text) { outer.emplace_back(text); });
  TokenStream::emit(job, "Hel");
  // Adds no entry to outer, as emit() drops empty texts before the sink.
  TokenStream::emit(job, "");
  TokenStream::emit(job.child(), "lo");  // a task started inside the operation

  // Hides the outer sink in this context alone; job still reaches its own below.
  const auto nested = TokenStream::bind(job, [&](std::string_view text) { inner.emplace_back(text); });
  TokenStream::emit(nested, "x");
  TokenStream::emit(job, "!");
  TokenStream::emit(root, "still dropped");

  EXPECT_EQ(outer, (std::vector<std::string>{"Hel", "lo", "!"}));
  EXPECT_EQ(inner, std::vector<std::string>{"x"});

  const auto unbound = TokenStream::bind(root, nullptr);
  EXPECT_EQ(TokenStream::sink(unbound), nullptr) << "an empty sink counts as none";
  TokenStream::emit(unbound, "dropped");
}

TEST(RetriedTextStreamTest, AFreshAttemptAfterADivergentOneIsComparedFromTheStartAgain) {
  std::string streamed;
  RetriedTextStream stream([&](std::string_view text) { streamed += text; });
  stream.take("abc");
  stream.restart();
  // Compared with the "a" already sent, so the attempt is muted.
  stream.take("x");
  EXPECT_TRUE(stream.diverged());
  // Swallowed although it begins with "abc": muting lasts until restart().
  stream.take("abcdef");
  stream.restart();
  EXPECT_FALSE(stream.diverged());
  // Overlaps the delivered "abc" by three characters, so just "d" goes out.
  stream.take("abcd");
  stream.take("e");
  EXPECT_EQ(streamed, "abcde");
  EXPECT_EQ(stream.delivered(), "abcde");
}

}  // namespace token_stream_test
}  // namespace tolvane
