/*
 * Checks the report's header, line count and exit status on made-up hosts and on the machine
 * running the test.
 */
#include "app/Models/model_admission_report.h"

#include <gtest/gtest.h>

#include "app/Models/mlx_model_catalog.h"

namespace tolvane {
namespace model_admission_report_test {

TEST(ModelAdmissionReportTest, HeaderAndOneLinePerAvailableModel) {
  const auto entries = MLXModelCatalog::availableEntries();
  // The first two hosts differ by one byte: 17,179,869,184 is 16 times 2^30, and one byte less
  // rounds down to 15 GB.
  struct Case {
    HostCompute host;
    std::string header;
  } cases[] = {
      {{17'179'869'184, 10, 4}, "model-admission: 10 GPU cores; 16 GB RAM\n"},
      {{17'179'869'183, 10, 4}, "model-admission: 10 GPU cores; 15 GB RAM\n"},
      // No GPU: the CPU path's cores are what admission counts.
      {{68'719'476'736, 0, 8}, "model-admission: 8 GPU cores; 64 GB RAM\n"},
  };
  for (const auto& c : cases) {
    const auto result = ModelAdmissionReport::run(c.host);
    EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(result.stdoutText.rfind(c.header, 0), 0u) << result.stdoutText;
    // One newline for the header and one for each entry, whether eligible or blocked.
    EXPECT_EQ(static_cast<std::size_t>(std::count(result.stdoutText.begin(), result.stdoutText.end(), '\n')),
              entries.size() + 1);
  }
  // No cores of either kind, so the report stops before its header.
  const auto none = ModelAdmissionReport::run({1 << 30, 0, 0});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.stdoutText, "");
  EXPECT_EQ(none.stderrText, "model-admission: GPU probe unavailable\n");
}

TEST(ModelAdmissionReportTest, ThisMachine) {
  const auto result = ModelAdmissionReport::run();
  EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText.rfind("model-admission: ", 0), 0u);
  EXPECT_NE(result.stdoutText.find("minilm-l6-v2: hardware eligible\n"), std::string::npos);
}

}  // namespace model_admission_report_test
}  // namespace tolvane
