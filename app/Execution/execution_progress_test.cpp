/*
 * Pins which poll replies are accepted, at the edges of each limit, and the wire form of both
 * records. Progress replies are written out as JSON text to reach malformed cases, while long text
 * replies are produced by encode() and read back through accept().
 */
#include "app/Execution/execution_progress.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace execution_progress_test {

TEST(XPCExecutionProgressTest, AcceptRules) {
  // The fixed text around the padding is 41 bytes, so the reply comes out at exactly the requested
  // size. A size below 41 would wrap around in the subtraction.
  auto replyOfSize = [](std::size_t bytes) {
    return R"({"stage":"a","done":0,"total":0,"pad":")" + std::string(bytes - 41, 'x') + "\"}";
  };
  // Checks the helper itself, since a wrong 41 would move the 256 and 257 byte cases off the
  // limit.
  ASSERT_EQ(replyOfSize(257).size(), 257u);
  struct Case {
    std::string reply;
    bool accepted;
  };
  // In the raw string \n is a JSON escape, so the decoded stage ends in a real newline, which the
  // match must not overlook.
  const Case cases[] = {
      {R"({"stage":"load_model","done":0,"total":0})", true},
      {R"({"stage":"decode","done":3,"total":10000})", true},
      {R"({"stage":"Decode","done":0,"total":1})", false},
      {R"({"stage":"step2","done":0,"total":1})", false},
      {R"({"stage":"a b","done":0,"total":1})", false},
      {R"({"stage":"a\n","done":0,"total":1})", false},
      {R"({"stage":")" + std::string(32, 'a') + R"(","done":0,"total":1})", true},
      {R"({"stage":")" + std::string(33, 'a') + R"(","done":0,"total":1})", false},
      {R"({"stage":"a","done":2,"total":1})", false},
      {R"({"stage":"a","done":-1,"total":1})", false},
      {R"({"stage":"a","done":0,"total":10001})", false},
      {R"({"stage":"a","done":0})", false},
      {"", false},
      {replyOfSize(256), true},
      {replyOfSize(257), false},
  };
  for (const Case& c : cases) EXPECT_EQ(XPCExecutionProgress::accept(c.reply).has_value(), c.accepted) << c.reply;
  // Unknown members are ignored.
  EXPECT_EQ(XPCExecutionProgress::accept(R"({"stage":"x_y","done":1,"total":2,"extra":true})"),
            (XPCExecutionProgress{"x_y", 1, 2}));
}

TEST(XPCExecutionProgressTest, WireForm) {
  EXPECT_EQ((XPCExecutionProgress{"decode", 1, 2}).encode(), R"({"stage":"decode","done":1,"total":2})");
}

TEST(XPCExecutionTextTest, AcceptRules) {
  // The same cursor with empty text is accepted.
  EXPECT_EQ(XPCExecutionText::accept(R"({"next":3,"text":""})", 3), (XPCExecutionText{3, ""}));
  EXPECT_EQ(XPCExecutionText::accept(R"({"next":5,"text":"ab"})", 3), (XPCExecutionText{5, "ab"}));
  EXPECT_EQ(XPCExecutionText::accept(R"({"next":2,"text":""})", 3), std::nullopt);
  EXPECT_EQ(XPCExecutionText::accept(R"({"next":-1,"text":""})", -5), std::nullopt);
  EXPECT_EQ(XPCExecutionText::accept(R"({"next":1})", 0), std::nullopt);
  EXPECT_EQ(XPCExecutionText::accept("", 0), std::nullopt);
  const std::string atCap(65'536, 'x');
  EXPECT_TRUE(XPCExecutionText::accept(XPCExecutionText{1, atCap}.encode(), 0).has_value());
  // More than fits is cut, never refused: a refusal would stall the poll on the same cursor.
  EXPECT_EQ(XPCExecutionText::accept(XPCExecutionText{1, atCap + "y"}.encode(), 0), (XPCExecutionText{1, atCap}));
  // The euro sign takes three bytes and starts at offset 65,535, so only its first byte would fit.
  // The whole character is dropped and 65,535 bytes remain, while next stays 7.
  const std::string euroAcrossCap = std::string(65'535, 'x') + "\xE2\x82\xAC";
  EXPECT_EQ(XPCExecutionText::accept(XPCExecutionText{7, euroAcrossCap}.encode(), 0),
            (XPCExecutionText{7, std::string(65'535, 'x')}));
  EXPECT_EQ((XPCExecutionText{4, "hi"}).encode(), R"({"next":4,"text":"hi"})");
}

}  // namespace execution_progress_test
}  // namespace tolvane
