// The templates whose result would be far larger than their arguments (the
// budget_cases folder): each fails with the engine's error under the default
// render budget, and the memory it reaches on the way stays bounded. Each
// runs in a child process of its own so that its peak is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/error.h"
#include "engine/template/chat_template.h"

namespace nerrin {
namespace {

// The child's exit status: 0 refused with the engine's error, 1 rendered,
// 2 failed otherwise.
[[noreturn]] void renderAndExit(const std::string& source) {
  int status = 2;
  try {
    ChatTemplateContext context;
    context.add_generation_prompt = true;
    ChatTemplate::parse(source).render({{"user", "Hello.", false}}, context);
    status = 1;
  } catch (const Error&) {
    status = 0;
  } catch (...) {
  }
  ::_exit(status);
}

TEST(TemplateBudgetCasesPeakTest, EachFailsWithTheEnginesErrorUnder300MB) {
  constexpr long kPeakKiB = 300L * 1024;
  std::size_t cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TEMPLATE_BUDGET_CASES_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) renderAndExit(source);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: rendered, 2: another failure";
    EXPECT_LT(usage.ru_maxrss, kPeakKiB) << "peak " << usage.ru_maxrss / 1024 << " MB";
    ++cases;
  }
  EXPECT_GE(cases, 3u) << "the cases are missing";
}

}  // namespace
}  // namespace nerrin
