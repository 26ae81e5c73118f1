/*
 * Pins the label table's size and sample texts, the fallbacks for unknown ids, and the exact
 * offered list.
 */
#include "app/workload_labels.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace workload_labels_test {

TEST(WorkloadLabelsTest, TableHoldsEverySixtyFourEntries) {
  EXPECT_EQ(WorkloadLabels::table().size(), 64u);
  const auto& llm = WorkloadLabels::table().at("mlx_llm");
  EXPECT_EQ(llm.title, "Running a chat model");
  EXPECT_EQ(llm.description, "Generates text from a language model on this computer.");
  EXPECT_EQ(WorkloadLabels::table().at("coreml_upscale").description,
            "Enlarges images 4\u00d7 with a neural super-resolution model.");
}

// Covers a known id for the verb only; the description of a known id is checked through the table
// above.
TEST(WorkloadLabelsTest, VerbAndDescriptionFallBack) {
  EXPECT_EQ(WorkloadLabels::verb("mlx_llm"), "Answered with a chat model");
  EXPECT_EQ(WorkloadLabels::verb("no_such_kind"), "Finished a task");
  EXPECT_EQ(WorkloadLabels::description("no_such_kind"), "A compute task this computer can run.");
}

TEST(WorkloadLabelsTest, OfferedTypesAreSortedAndLabelled) {
  EXPECT_EQ(WorkloadLabels::offeredTypes(),
            (std::vector<std::string>{"kokoro_tts", "llama_embed", "mlx_bgremove", "mlx_image_gen", "mlx_llm",
                                      "mlx_rerank", "mlx_video", "mlx_vlm", "whisper_ane", "whisper_subtitle"}));
  // A not-live id without a table entry would have no texts; the streamed id names the culprit.
  for (const auto& id : WorkloadLabels::notLive()) EXPECT_EQ(WorkloadLabels::table().count(id), 1u) << id;
}

}  // namespace workload_labels_test
}  // namespace tolvane
