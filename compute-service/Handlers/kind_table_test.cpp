/*
 * Tests `kindTable` on hand-built entries whose handlers do nothing but write a mark into a
 * string. One test looks up each method by name and calls it to see which handler answers; the
 * other expects a throw for lists that do not fit their descriptors.
 */
#include "compute-service/Handlers/kind_table.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tolvane::handlers {
namespace {

// The handler writes through the pointer when it is called, so the string must outlive the table.
ComputeService::JobHandler marked(std::string* called, std::string mark) {
  return [called, mark](const std::shared_ptr<ComputeService>&, xpc::Message, xpc::ReplyHandle) { *called = mark; };
}

TEST(KindTableTest, EachServedMethodIsKeyedByItsDescriptorsName) {
  std::string called;
  const auto table = kindTable({
      ServedKind{&job_kinds::kAudioDSP, marked(&called, "normalize"), marked(&called, "sealed"),
                 marked(&called, "denoise")},
      ServedKind{&job_kinds::kMLXEmbed, marked(&called, "embed"), {}, {}},
  });
  // Three handlers of the first kind and one of the second; the two empty ones add no entry.
  ASSERT_EQ(table.size(), 4u);
  const struct {
    std::string_view method;
    std::string mark;
  } cases[] = {
      {"executeAudioNormalize:input:reply:", "normalize"},
      {"executeAudioDenoise:input:reply:", "denoise"},
      {"executeSealedAudioDSP:ciphertext:reply:", "sealed"},
      {"executeMLXEmbed:reply:", "embed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method));
    const auto entry = table.find(c.method);
    ASSERT_NE(entry, table.end());
    // The marked handler ignores its arguments, so a null service and empty messages are enough.
    entry->second(nullptr, {}, {});
    EXPECT_EQ(called, c.mark);
  }
}

TEST(KindTableTest, AHandlerForAMethodTheKindLacksOrAMethodServedTwiceIsABuildFault) {
  std::string called;
  // The first two cases pair a handler with an empty method name; the third fails when the second
  // insert finds its key taken.
  const struct {
    const char* name;
    std::vector<ServedKind> kinds;
  } cases[] = {
      {"sealed handler for a kind without a sealed method",
       {ServedKind{&job_kinds::kMLXEmbed, marked(&called, "a"), marked(&called, "b"), {}}}},
      {"second plain handler for a kind with one plain method",
       {ServedKind{&job_kinds::kChat, marked(&called, "a"), {}, marked(&called, "b")}}},
      {"one kind served twice",
       {ServedKind{&job_kinds::kMLXEmbed, marked(&called, "a"), {}, {}},
        ServedKind{&job_kinds::kMLXEmbed, marked(&called, "b"), {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(kindTable(c.kinds), std::logic_error);
  }
}

}  // namespace
}  // namespace tolvane::handlers
