/*
 * Runs the bridge against a scripted fake engine library and checks what reaches the caller, the
 * engine and the disk. The fixture opens the fake itself, queues the documents it is to send, runs
 * a generation, then reads back the config, the start document and a log of the calls made. Both
 * sides meet in the fake's global state, which reset_ clears between runs whose documents or logs
 * must not mix. A recurring rule, cancellation apart, is that a failure gives nullopt before text
 * was delivered and an exception afterwards.
 */
#include "compute-service/Nerrin/nerrin_bridge.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/bundle_identity.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/strict_json.h"
#include "platform/log/log_store.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::compute {
namespace {

using json::Json;

// The bridge makes up the request id itself, so documents carry "@ID@" for the fake to fill in.
// The text_delta key is written for that kind only, and even when the text is empty, which the
// empty delta row relies on.
std::string event(int sequence, const std::string& kind, const std::string& delta = {}) {
  Json doc{{"schema_version", 1}, {"message_type", "event"}, {"request_id", "@ID@"}, {"sequence", sequence},
           {"kind", kind}};
  if (kind == "text_delta") doc["text_delta"] = delta;
  return json::dump(doc);
}

// The defaults pass the bridge's checks when `terminal` equals the number of events sent before it
// and `text` begins with what was streamed: 4 after events 0 to 3, 0 after none. Returned as Json
// so that a test can spoil one field.
Json receiptJson(int terminal, const std::string& text, int prompt = 5, int completion = 3) {
  return Json{{"schema_version", 1},
              {"message_type", "receipt"},
              {"request_id", "@ID@"},
              {"terminal_sequence", terminal},
              {"status", "completed"},
              {"output_text", text},
              {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}},
              {"execution", {{"backend", "cpu"}}},
              {"finish_reason", "stop"},
              {"metrics", {{"ttft_ms", 812.5}, {"queue_ms", 12}}}};
}

// Pads a document with trailing blanks so that, once "@ID@" became the
// 36-character request id, it is exactly `bytes` long.
std::string padded(std::string doc, std::size_t bytes) {
  // Each id grows from 4 to 36 characters, hence 32 apiece: a 100-byte document with one id gets
  // 130,940 blanks to reach 131,072. The subtraction is unsigned, so the document must not already
  // exceed the target.
  std::size_t ids = 0;
  for (auto at = doc.find("@ID@"); at != std::string::npos; at = doc.find("@ID@", at + 1)) ++ids;
  doc.append(bytes - doc.size() - ids * 32, ' ');
  return doc;
}

class NerrinBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loader returns the same mapping when one file is opened twice, so the bridge's own load
    // shares the globals scripted here. This handle also keeps the library mapped after the bridge
    // closes its own, so the log stays readable.
    handle_ = ::dlopen(FAKE_NERRIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr);
    bind(reset_, "fake_nerrin_reset");
    bind(add_, "fake_nerrin_add_document");
    bind(results_, "fake_nerrin_results");
    bind(geometry_, "fake_nerrin_geometry");
    bind(config_, "fake_nerrin_config");
    bind(start_, "fake_nerrin_start");
    bind(log_, "fake_nerrin_log");
    reset_();
    env_.libraryPath = FAKE_NERRIN_PATH;
    env_.clock = &clock_;
    env_.evictResidentModel = [this] { ++evictions_; };
    env_.materializeSnapshot = [this] {
      std::filesystem::create_directories(model_);
      std::ofstream(model_ / "config.json") << "{}";
      return model_;
    };
    request_.taskId = "task-1";
    request_.modelId = "glm-ocr";
    request_.policy = {"0123456789abcdef0123456789abcdef01234567", std::string(64, 'e'), "glm_ocr", true};
    request_.messages = {{"user", "Read this"}};
    request_.maxTokens = 100;
  }
  void TearDown() override {
    // TearDown runs even when a fatal assertion in SetUp skipped the test body, so the handle can
    // still be null here.
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  template <class F>
  void bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(::dlsym(handle_, name));
    ASSERT_NE(fn, nullptr) << name;
  }
  void script(const std::vector<std::string>& docs) {
    for (const auto& d : docs) add_(d.c_str());
  }
  enum class Outcome { completion, absent, thrown };
  // Folds a run into one value for the failure tests. Cancellation is let through rather than
  // counted as thrown, so a run that ends in it fails the test instead of passing as an engine
  // failure.
  Outcome outcome(bool withText) {
    try {
      auto got = runNerrinGeneration(env_, request_, cancel_, withText ? onText_ : nullptr);
      return got ? Outcome::completion : Outcome::absent;
    } catch (const exec::CancellationError&) {
      throw;
    } catch (...) {
      return Outcome::thrown;
    }
  }

  testing::TempDir dir_;
  std::filesystem::path model_ = dir_ / "model";
  exec::VirtualClock clock_;
  exec::CancelToken cancel_;
  NerrinBridgeEnvironment env_;
  NerrinGenerationRequest request_;
  int evictions_ = 0;
  std::vector<std::string> texts_;
  std::function<void(const std::string&)> onText_ = [this](const std::string& t) { texts_.push_back(t); };
  void* handle_ = nullptr;
  void (*reset_)() = nullptr;
  void (*add_)(const char*) = nullptr;
  void (*results_)(int, int, int) = nullptr;
  void (*geometry_)(int, std::int32_t, std::int32_t, std::int32_t) = nullptr;
  const char* (*config_)() = nullptr;
  const char* (*start_)() = nullptr;
  const char* (*log_)() = nullptr;
};

TEST_F(NerrinBridgeTest, CompletesAndWritesTheDocumentsForTheCpuBackend) {
  // The terminal sequence is 4, one past the last event. The streamed "Hello" only has to begin
  // the receipt's "Hello world": the completion takes the receipt's text, while onText sees the
  // two deltas and never the rest.
  script({event(0, "accepted"), event(1, "text_delta", "Hel"), event(2, "progress"), event(3, "text_delta", "lo"),
          json::dump(receiptJson(4, "Hello world"))});
  auto got = runNerrinGeneration(env_, request_, cancel_, onText_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "Hello world");
  EXPECT_EQ(got->promptTokens, 5);
  EXPECT_EQ(got->completionTokens, 3);
  EXPECT_FALSE(got->stoppedAtLength);
  EXPECT_EQ(got->firstTokenMs, 801);
  EXPECT_EQ(texts_, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(evictions_, 1);

  Json config = json::parse(config_());
  EXPECT_EQ(config["backend"], "auto");
  EXPECT_EQ(got->backend, "cpu");
  EXPECT_EQ(config["max_context"], 2048);
  EXPECT_EQ(config["runtime_revision"].get<std::string>().size(), 64u);
  EXPECT_EQ(config["decode_int8"], true);
  EXPECT_EQ(config["models"][0]["artifact_digest"], "sha256:" + std::string(64, 'e'));
  EXPECT_EQ(config["models"][0]["enable_thinking"], false);
  EXPECT_EQ(config["models"][0]["match_mlx_eos"], true);
  EXPECT_FALSE(config["models"][0].contains("accepts_rgb_images"));
  Json start = json::parse(start_());
  EXPECT_EQ(start.size(), 14u);
  EXPECT_EQ(start["operation"], "llm.generate");
  EXPECT_EQ(start["deadline_unix_ms"].get<std::int64_t>() - start["created_at_unix_ms"].get<std::int64_t>(), 60'000);
  EXPECT_EQ(start["request_id"].get<std::string>().size(), 36u);
  // The id may hold no lower-case hex letters, so a UUID has to be written in upper case.
  EXPECT_EQ(start["request_id"].get<std::string>().find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(start["objective"]["max_output_tokens"], 100);
  // Compared as text, so key order and number form count too: sorted keys would put seed first,
  // and 0.0 would not match 0.
  EXPECT_EQ(start["sampling"].dump(), R"({"temperature":0,"top_p":1,"seed":0,"stop":[]})");
  // Service freed while its model directory still existed, which is gone now.
  EXPECT_EQ(std::string(log_()), "create;start;free(directory present);");
  EXPECT_FALSE(std::filesystem::exists(model_));
}

// "auto" may land on the GPU: the receipt then names it, and so does the
// completion.
TEST_F(NerrinBridgeTest, AReceiptFromTheGpuIsAcceptedAndNamesIt) {
  Json receipt = receiptJson(1, "Hi");
  receipt["execution"]["backend"] = "metal";
  script({event(0, "text_delta", "Hi"), json::dump(receipt)});
  auto got = runNerrinGeneration(env_, request_, cancel_, onText_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "Hi");
  EXPECT_EQ(got->backend, "metal");
}

TEST_F(NerrinBridgeTest, FirstTokenTimeRulesAndFinishReasons) {
  // 812.5 less 12 is 800.5, rounded to 801. A queue time above the first-token time or below zero
  // gives nullopt, but negative zero is not below zero and passes.
  EXPECT_EQ(nerrinFirstTokenMs(812.5, 12), 801);
  EXPECT_EQ(nerrinFirstTokenMs(10, 20), std::nullopt);
  EXPECT_EQ(nerrinFirstTokenMs(10, -1), std::nullopt);
  EXPECT_EQ(nerrinFirstTokenMs(10, -0.0), 10);
  EXPECT_EQ(nerrinFirstTokenMs(86'400'001, 0), std::nullopt);
  Json receipt = receiptJson(0, "abc");
  receipt["finish_reason"] = "length";
  receipt["metrics"]["ttft_ms"] = nullptr;
  script({json::dump(receipt)});
  auto got = runNerrinGeneration(env_, request_, cancel_, nullptr);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->stoppedAtLength);
  EXPECT_EQ(got->firstTokenMs, std::nullopt);
}

// Each row: the documents after one good delta, run without and with onText.
TEST_F(NerrinBridgeTest, EveryFailureIsAbsentBeforeTextAndThrownAfter) {
  // The unchanged receipt is valid after exactly one event and continues the streamed "H", so the
  // changed field is what gets refused. In the gap and empty delta rows it would be accepted if
  // the bridge merely skipped the bad event, so those rows catch that too.
  auto receiptWith = [](auto change) {
    Json r = receiptJson(1, "Hi there");
    change(r);
    return json::dump(r);
  };
  // Limits are crossed by one: "H" and 65,535 x's fill 65,536 bytes and "y" goes over; 101
  // completion tokens exceed maxTokens of 100; 2,048 prompt tokens plus 1 exceed the context of
  // 2,048; a total of 9 does not match 5 + 3; the padded document has 131,073 bytes.
  struct Row {
    const char* name;
    std::vector<std::string> after;  // documents following event 0
  } rows[] = {
      {"not json", {"{not json"}},
      {"not an object", {"[1]"}},
      {"schema 2", {R"({"schema_version":2,"message_type":"event","request_id":"@ID@","sequence":1,"kind":"progress"})"}},
      {"foreign request", {R"({"schema_version":1,"message_type":"event","request_id":"other","sequence":1,"kind":"progress"})"}},
      {"unknown type", {R"({"schema_version":1,"message_type":"control","request_id":"@ID@"})"}},
      {"sequence gap", {event(2, "progress"), receiptWith([](Json&) {})}},
      {"empty delta", {event(1, "text_delta", ""), receiptWith([](Json&) {})}},
      {"streamed text too long", {event(1, "text_delta", std::string(65'535, 'x')), event(2, "text_delta", "y")}},
      {"not completed", {receiptWith([](Json& r) { r["status"] = "failed"; })}},
      {"terminal one short", {receiptWith([](Json& r) { r["terminal_sequence"] = 0; })}},
      {"text not a continuation", {receiptWith([](Json& r) { r["output_text"] = "xHi"; })}},
      {"completion above max", {receiptWith([](Json& r) { r = receiptJson(1, "Hi", 5, 101); })}},
      {"total above context", {receiptWith([](Json& r) { r = receiptJson(1, "Hi", 2048, 1); })}},
      {"no prompt tokens", {receiptWith([](Json& r) { r = receiptJson(1, "Hi", 0, 1); })}},
      {"total not the sum", {receiptWith([](Json& r) { r["usage"]["total_tokens"] = 9; })}},
      {"unknown backend", {receiptWith([](Json& r) { r["execution"]["backend"] = "cuda"; })}},
      {"no backend", {receiptWith([](Json& r) { r["execution"] = Json::object(); })}},
      {"cancelled finish", {receiptWith([](Json& r) { r["finish_reason"] = "cancelled"; })}},
      {"no receipt", {"@END@"}},
      {"oversize document", {padded(event(1, "progress"), kNerrinMaxDocumentBytes + 1), receiptJson(2, "Hi").dump()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without onText the delta is streamed but never delivered.
    reset_();
    script({event(0, "text_delta", "H")});
    script(row.after);
    EXPECT_EQ(outcome(false), Outcome::absent);
    // With onText and one delivered delta: thrown.
    reset_();
    script({event(0, "text_delta", "H")});
    script(row.after);
    texts_.clear();
    EXPECT_EQ(outcome(true), Outcome::thrown);
    EXPECT_FALSE(texts_.empty());
    EXPECT_FALSE(std::filesystem::exists(model_));
    EXPECT_NE(std::string(log_()).find("free(directory present);"), std::string::npos);
  }
}

TEST_F(NerrinBridgeTest, DocumentsUpToTheWireEventLimitAreAccepted) {
  // Exactly the largest size accepted once the id is filled in; the oversize row above covers one
  // byte more.
  script({padded(event(0, "progress"), kNerrinMaxDocumentBytes), json::dump(receiptJson(1, "ok"))});
  EXPECT_TRUE(runNerrinGeneration(env_, request_, cancel_, nullptr));
  // A long escaped delta: 16,384 quote characters are twice as many bytes on the wire.
  reset_();
  std::string quotes(16'384, '"');
  std::string delta = event(0, "text_delta", quotes);
  ASSERT_GT(delta.size(), 32'768u);
  script({delta, json::dump(receiptJson(1, quotes))});
  auto got = runNerrinGeneration(env_, request_, cancel_, onText_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, quotes);
}

TEST_F(NerrinBridgeTest, FailuresBeforeTheRequestStartsAreAbsent) {
  // Changes to env_ and request_ carry over from one step to the next, so a step has to undo
  // whatever would make a later one fail for the wrong reason.
  auto absentWith = [&](auto setup) {
    reset_();
    setup();
    return outcome(true) == Outcome::absent && texts_.empty();
  };
  EXPECT_TRUE(absentWith([&] { env_.libraryPath = FAKE_NERRIN_ABI3_PATH; }));
  env_.libraryPath = FAKE_NERRIN_NO_POLICY_PATH;  // the chat policy is needed
  EXPECT_TRUE(absentWith([] {}));
  // A library refused for its version or policy must not cost the process its resident model, so
  // eviction has to come after binding.
  EXPECT_EQ(evictions_, 0);
  env_.libraryPath = FAKE_NERRIN_NO_IMAGE_PATH;
  request_.image = NerrinImageInput{{2, 1, 2, 1, {255, 0, 0, 255, 0, 0, 255, 255}}, std::nullopt};
  EXPECT_TRUE(absentWith([] {}));
  env_.libraryPath = FAKE_NERRIN_PATH;
  request_.image.reset();
  EXPECT_TRUE(absentWith([&] { env_.materializeSnapshot = []() -> std::filesystem::path { throw std::runtime_error("no"); }; }));
  env_.materializeSnapshot = [this] {
    std::filesystem::create_directories(model_);
    return model_;
  };
  // A failed create that still hands out a service must free it, as the log shows. In the next
  // step create gives no service, so there is nothing to free. In the last one start fails, and
  // the service is freed while the directory still exists.
  EXPECT_TRUE(absentWith([&] { results_(1, 1, 0); }));
  EXPECT_EQ(std::string(log_()), "create;free(directory present);");
  EXPECT_TRUE(absentWith([&] { results_(0, 0, 0); }));
  EXPECT_EQ(std::string(log_()), "create;");
  EXPECT_TRUE(absentWith([&] { results_(0, 1, 1); }));
  EXPECT_EQ(std::string(log_()), "create;start;free(directory present);");
  EXPECT_FALSE(std::filesystem::exists(model_));
}

TEST_F(NerrinBridgeTest, ImageRequestsSendTheRasterAndItsDescriptor) {
  request_.image = NerrinImageInput{{2, 1, 2, 1, {255, 0, 0, 255, 0, 0, 255, 255}}, std::nullopt};
  geometry_(0, 2, 1, 4);
  script({json::dump(receiptJson(0, "red blue"))});
  ASSERT_TRUE(runNerrinGeneration(env_, request_, cancel_, nullptr));
  Json config = json::parse(config_());
  EXPECT_EQ(config["max_context"], 8192);
  EXPECT_EQ(config["models"][0]["accepts_rgb_images"], true);
  Json start = json::parse(start_());
  EXPECT_EQ(start["operation"], "vlm.generate");
  EXPECT_EQ(start["deadline_unix_ms"].get<std::int64_t>() - start["created_at_unix_ms"].get<std::int64_t>(), 120'000);
  EXPECT_EQ(start["image"].dump(), R"({"format":"rgb8","width":2,"height":1,"byte_length":6})");
  auto rgb = reinterpret_cast<std::size_t (*)(const std::uint8_t**)>(::dlsym(handle_, "fake_nerrin_rgb"));
  const std::uint8_t* bytes = nullptr;
  // Two pixels of three bytes: the fourth byte of each input pixel, here 255, is dropped, so 8
  // bytes become 6.
  ASSERT_EQ(rgb(&bytes), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 6), (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}));
  EXPECT_EQ(std::string(log_()), "create;geometry;start_rgb;free(directory present);");

  // A geometry the budgets refuse: absent, service freed, nothing started.
  reset_();
  // Only the last value differs from the geometry accepted above, 721 in place of 4. The refusal
  // falls between asking for the geometry and start_rgb.
  geometry_(0, 2, 1, 721);
  EXPECT_EQ(outcome(false), Outcome::absent);
  EXPECT_EQ(std::string(log_()), "create;geometry;free(directory present);");
}

TEST_F(NerrinBridgeTest, CancellationIsThrownEvenBeforeText) {
  cancel_.cancel();
  EXPECT_THROW(runNerrinGeneration(env_, request_, cancel_, nullptr), exec::CancellationError);
  // A fresh token, since cancel_ has already fired. It is cancelled from inside onText with no
  // receipt scripted and the virtual clock standing still, so the run has to end through the
  // token.
  exec::CancelToken later;
  script({event(0, "text_delta", "a")});
  EXPECT_THROW(runNerrinGeneration(env_, request_, later,
                                   [&](const std::string&) { later.cancel(); }),
               exec::CancellationError);
  EXPECT_FALSE(std::filesystem::exists(model_));
}

}  // namespace
}  // namespace tolvane::compute

namespace tolvane::compute {
namespace {

TEST_F(NerrinBridgeTest, IncompleteReceiptLogsTheFirst48CharactersOfItsCodeOnlyBeforeText) {
  Json failed = receiptJson(1, "H");
  failed["status"] = "failed";
  failed["failure"] = Json{{"code", std::string(48, 'c') + std::string(12, 'z')}};
  // From now on only: an earlier test of this binary may have logged the same
  // fallback a moment ago.
  const auto since = std::chrono::system_clock::now();
  script({event(0, "text_delta", "H"), json::dump(failed)});
  EXPECT_EQ(outcome(false), Outcome::absent);
  reset_();
  // The same failure after delivered text throws and logs no fallback, so the two runs leave one
  // line. Of the 60-character code it keeps the 48 c's and none of the 12 z's.
  script({event(0, "text_delta", "H"), json::dump(failed)});
  EXPECT_EQ(outcome(true), Outcome::thrown);
  int lines = 0;
  for (const auto& entry : log::recentEntries(since, kAppBundleIdentifier, 100)) {
    if (entry.category != "NerrinProviderPilot") continue;
    ++lines;
    EXPECT_EQ(entry.message, "Fallback to MLX before output for glm-ocr: " + std::string(48, 'c'));
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(NerrinBridgeTest, AWaitPastTheRequestDeadlineEndsWithoutAReceipt) {
  script({event(0, "accepted")});
  std::atomic<bool> done = false;
  // The generation blocks this thread, so another has to move the virtual clock. The request's 60
  // seconds pass in twelve steps of 5, roughly 60 real milliseconds.
  std::thread clockHand([&] {
    while (!done) {
      clock_.advance(std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(outcome(false), Outcome::absent);
  // Set before the join, or the loop would never end; the thread uses locals of this test and must
  // finish before they go.
  done = true;
  clockHand.join();
  EXPECT_EQ(std::string(log_()), "create;start;free(directory present);");
}

}  // namespace
}  // namespace tolvane::compute
