/*
 * Covers the adding up of named steps and the lifetime of a Section. The Profiler tests feed fixed
 * numbers through add. The Section tests cover the null profiler, an early end and an exception,
 * and ask of measured time only that it is not negative, since it varies.
 */
#include "engine/profiling/profiler.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nerrin {
namespace {

TEST(ProfilerTest, RepeatedNamesAccumulateInFirstSeenOrder) {
  Profiler p;
  p.add("qkv", 0.5, 100);
  p.add("norm", 0.25, 10);
  p.add("qkv", 1.0, 50);
  ASSERT_EQ(p.sections.size(), 2u);
  EXPECT_EQ(p.sections[0].name, "qkv");
  EXPECT_EQ(p.sections[0].call_count, 2u);
  EXPECT_DOUBLE_EQ(p.sections[0].total_seconds, 1.5);
  EXPECT_DOUBLE_EQ(p.sections[0].total_bytes, 150);
  EXPECT_EQ(p.sections[1].name, "norm");
  EXPECT_EQ(p.sections[1].call_count, 1u);
  EXPECT_DOUBLE_EQ(p.total_bytes(), 160);
  EXPECT_DOUBLE_EQ(p.total_seconds(), 1.75);
}

TEST(ProfilerTest, NamesCompareExactly) {
  Profiler p;
  p.add("Norm", 0, 1);
  p.add("norm", 0, 2);
  ASSERT_EQ(p.sections.size(), 2u);
  EXPECT_EQ(p.find("norm")->total_bytes, 2);
  EXPECT_EQ(p.find("NORM"), nullptr);
}

TEST(SectionTest, NullProfilerNeverComputesTheEstimate) {
  bool called = false;
  {
    Section s(nullptr, "qkv", [&] {
      called = true;
      return 1.0;
    });
  }
  EXPECT_FALSE(called);
}

TEST(SectionTest, AddsOnceWhenEndedEarlyOrByScope) {
  Profiler p;
  {
    Section s(&p, "qkv", [] { return 64.0; });
    // The destructor of s runs end() again at the brace and must add nothing, leaving two calls
    // and 64 + 16 = 80 bytes.
    s.end();
    Section t(&p, "qkv", 16.0);
  }
  const ProfileSection* qkv = p.find("qkv");
  ASSERT_NE(qkv, nullptr);
  EXPECT_EQ(qkv->call_count, 2u);
  EXPECT_DOUBLE_EQ(qkv->total_bytes, 80);
  EXPECT_GE(qkv->total_seconds, 0);
}

TEST(SectionTest, ClosesWhileUnwinding) {
  Profiler p;
  // The profiler lives outside the throwing block, so what the destructor added during unwinding
  // can still be read.
  EXPECT_THROW(
      {
        Section s(&p, "experts", 8.0);
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  ASSERT_NE(p.find("experts"), nullptr);
  EXPECT_EQ(p.find("experts")->call_count, 1u);
}

}  // namespace
}  // namespace nerrin
