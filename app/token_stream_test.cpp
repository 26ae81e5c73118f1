#include "app/token_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace {

TEST(TokenStreamTest, EmitReachesTheSinkBoundForTheTaskOnly) {
  const exec::TaskContext root(std::make_shared<exec::VirtualClock>());
  std::vector<std::string> outer, inner;
  TokenStream::emit(root, "dropped: nothing bound");
  EXPECT_EQ(TokenStream::sink(root), nullptr);

  const auto job = TokenStream::bind(root, [&](std::string_view text) { outer.emplace_back(text); });
  TokenStream::emit(job, "Hel");
  TokenStream::emit(job, "");
  TokenStream::emit(job.child(), "lo");  // a task started inside the operation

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

}  // namespace
}  // namespace tolvane
