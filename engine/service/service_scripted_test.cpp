// The service's workers driven by scripted models: batched stepping, the
// per-model admission limit, one model failing alone, stop strings and
// cancellation in the middle of a generation.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/error.h"
#include "engine/model_api/model.h"
#include "engine/service/service.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/vision/tiny_siglip.h"
#include "engine/vision/vision_encoder.h"
#include "engine/wire/reader.h"
#include "engine/wire/sample_documents.h"

namespace nerrin {
namespace {

constexpr int kVocab = 320;  // byte-level tokenizer: token id = byte value

// What the scripted models did, in order, across all models of one test.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  // Every injected image block: its token range and its feature rows.
  std::vector<std::pair<std::pair<int, int>, std::vector<float>>> image_blocks;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  void add_blocks(const PromptInjection& injection) {
    std::lock_guard lock(mutex);
    std::size_t row = 0;
    for (const auto& [first, last] : injection.blocks) {
      const std::size_t width = injection.feature_rows.size() / std::max<std::size_t>(injection.positions.size(), 1);
      const auto begin = injection.feature_rows.begin() + static_cast<std::ptrdiff_t>(row * width);
      const auto end = begin + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(last - first) * width);
      image_blocks.push_back({{first, last}, std::vector<float>(begin, end)});
      row += static_cast<std::size_t>(last - first);
    }
  }
};

// Holds the worker inside one model call until the test opens it.
class Gate {
 public:
  void wait_here() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Emits the bytes of `text` one token at a time, whatever it is fed; each
// sequence starts the text again after its prefill.
struct Script {
  std::string name;
  std::string text;
  int sequences = 2;
  int fail_on_batch_call = 0;      // the n-th decode_batch call throws (0: never)
  Gate* prefill_gate = nullptr;    // held on the first prefill
  Gate* decode_gate = nullptr;     // held on the decode that emits token `gate_token`
  int gate_token = 0;
};

class ScriptedModel final : public Model {
 public:
  ScriptedModel(Script script, Journal& journal)
      : script_(std::move(script)), journal_(journal), emitted_(script_.sequences, 0), logits_(kVocab, 0.0f) {}

  const char* backend() const override { return "cpu"; }
  const char* architecture() const override { return "scripted"; }
  int vocab_size() const override { return kVocab; }
  int max_context() const override { return 256; }
  int position() const override { return 0; }
  std::int64_t weight_bytes() const override { return 1024; }
  const std::vector<std::int32_t>& eos_token_ids() const override { return eos_; }
  int max_sequences() const override { return script_.sequences; }
  void select_sequence(int index) override {
    if (index < 0 || index >= script_.sequences) fail("nerrin: scripted: no such sequence");
    current_ = index;
  }
  int sequence() const override { return current_; }
  void reset() override { emitted_[static_cast<std::size_t>(current_)] = 0; }

  bool accepts_injection() const override { return true; }

  const float* prefill(const int*, int) override {
    journal_.add(script_.name + " prefill " + std::to_string(current_));
    if (!pending_injection_.empty()) {
      const auto& [first, last] = pending_injection_.blocks.front();
      journal_.add(script_.name + " image rows " + std::to_string(first) + ".." + std::to_string(last) + " of " +
                   std::to_string(pending_injection_.feature_rows.size()) + " floats");
      journal_.add_blocks(pending_injection_);
      pending_injection_ = PromptInjection{};
    }
    if (script_.prefill_gate != nullptr && prefills_++ == 0) script_.prefill_gate->wait_here();
    return next_logits(current_);
  }
  const float* decode(int) override {
    const int at = emitted_[static_cast<std::size_t>(current_)];
    if (script_.decode_gate != nullptr && at == script_.gate_token) script_.decode_gate->wait_here();
    return next_logits(current_);
  }
  std::vector<int> decode_batch(const std::vector<BatchStep>& steps) override {
    std::string rows;
    for (const BatchStep& s : steps) rows += " " + std::to_string(s.sequence);
    journal_.add(script_.name + " batch" + rows);
    if (++batch_calls_ == script_.fail_on_batch_call) fail("nerrin: scripted: the decode step failed");
    std::vector<int> next;
    for (const BatchStep& s : steps) next.push_back(next_token(s.sequence));
    return next;
  }

 private:
  int next_token(int sequence) {
    int& at = emitted_[static_cast<std::size_t>(sequence)];
    const unsigned char c = static_cast<unsigned char>(script_.text[static_cast<std::size_t>(at) % script_.text.size()]);
    ++at;
    return c;
  }
  const float* next_logits(int sequence) {
    std::fill(logits_.begin(), logits_.end(), 0.0f);
    logits_[static_cast<std::size_t>(next_token(sequence))] = 100.0f;
    return logits_.data();
  }

  Script script_;
  Journal& journal_;
  std::vector<int> emitted_;
  std::vector<float> logits_;
  std::vector<std::int32_t> eos_;
  int current_ = 0;
  int prefills_ = 0;
  int batch_calls_ = 0;
};

using service_test::Collected;

class ServiceScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_test::write_chat_files(dir_.path());
  }

  // One configured model per script, all sharing the tokenizer directory
  // (and its image tower when `images` is set).
  std::unique_ptr<Service> service(std::vector<Script> scripts, int max_sequences, bool images = false) {
    ServiceOptions o;
    for (const Script& s : scripts) {
      ServiceModel m;
      m.id = s.name;
      m.revision = std::string(40, '0');
      m.artifact_digest = "sha256:" + std::string(64, 'f');
      m.directory = dir_.path();
      m.accepts_rgb_images = images;
      o.models.push_back(m);
    }
    o.max_context = 256;
    o.max_sequences = max_sequences;
    o.queue_limit = 8;
    o.text_flush_ms = 0;
    return std::make_unique<Service>(o, [this, scripts](const ServiceModel& m, const LoadOptions&) {
      for (const Script& s : scripts)
        if (s.name == m.id) return std::unique_ptr<Model>(std::make_unique<ScriptedModel>(s, journal_));
      fail("nerrin: scripted: no script for " + m.id);
    });
  }

  static std::string start(const std::string& id, const std::string& model, int max_tokens,
                           std::vector<std::string> stop = {}) {
    wire::Start s = wire::testing::sample_start();
    s.request_id = id;
    s.model.id = model;
    s.deadline_unix_ms = 4102444800000;  // far ahead
    s.created_at_unix_ms = s.deadline_unix_ms - 1000;
    s.sampling.temperature = 0;
    s.sampling.stop = std::move(stop);
    s.objective.max_output_tokens = max_tokens;
    return wire::encode(s);
  }

  // The shared directory as a gemma3 model with a SigLIP tower whose image
  // token is "@", and this chat template.
  void write_image_model(const std::string& chat_template) {
    vision_test::TinySiglip tower(vision_test::TinySiglipSpec{.image_token = '@'});
    testing::TinyModelDirectory files(dir_.path());
    files.set_file("config.json", R"({"model_type":"gemma3","text_config":{"hidden_size":12},)" +
                                      tower.vision_config_members() + "}");
    files.set_file("chat_template.jinja", chat_template);
    tower.add_to(files.shard());
    files.write();
  }

  static std::string cancel(const std::string& id) {
    return R"({"schema_version":1,"message_type":"control","control_id":"c","action":"cancel",)"
           R"("target_request_id":")" + id + R"(","issued_at_unix_ms":0})";
  }

  testing::TempDir dir_;
  Journal journal_;
};

TEST_F(ServiceScriptedTest, TwoRequestsOfOneModelShareEveryStepAndAThirdWaits) {
  Gate gate;
  auto svc = service({{.name = "a", .text = "abcdefgh", .prefill_gate = &gate}}, 2);
  Collected first, second, third;
  svc->start(start("r1", "a", 6), first.sink());
  gate.wait_entered();  // r1 is prefilling; the others queue behind it
  svc->start(start("r2", "a", 4), second.sink());
  svc->start(start("r3", "a", 3), third.sink());
  gate.open();
  svc->wait_idle();

  const wire::Receipt r1 = first.checked_receipt("r1");
  const wire::Receipt r2 = second.checked_receipt("r2");
  const wire::Receipt r3 = third.checked_receipt("r3");
  EXPECT_EQ(r1.output_text, "abcdef");
  EXPECT_EQ(r2.output_text, "abcd");
  EXPECT_EQ(r3.output_text, "abc");
  EXPECT_EQ(r1.metrics.maximum_batch_size, 2);
  EXPECT_EQ(r2.metrics.maximum_batch_size, 2);
  EXPECT_EQ(r1.execution.route, r2.execution.route);
  EXPECT_EQ(r1.usage.completion_tokens, 6);

  EXPECT_EQ(r3.metrics.maximum_batch_size, 2);
  // r1 steps alone once, r2 joins it on sequence 1, and r3 gets that sequence
  // only after r2 has ended.
  const std::vector<std::string> expected = {"a prefill 0", "a batch 0",   "a prefill 1", "a batch 0 1", "a batch 0 1",
                                             "a batch 0 1", "a prefill 1", "a batch 0 1", "a batch 1"};
  EXPECT_EQ(journal_.snapshot(), expected);
}

// Every start is held between its admission and the queue (its sink blocks on
// "accepted") until all have been decided: the places they hold must count,
// or each would see an empty queue and all would be admitted.
TEST_F(ServiceScriptedTest, ConcurrentStartsNeverOvershootTheQueueLimit) {
  auto svc = service({{.name = "a", .text = "abcd"}}, 1);  // room for 1 running + 8 queued
  constexpr int kStarts = 16;
  std::mutex mutex;
  std::condition_variable changed;
  int accepted = 0, overloaded = 0;
  bool release = false;
  std::vector<Collected> got(kStarts);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i) {
    starters.emplace_back([&, i] {
      Service::Sink keep = got[static_cast<std::size_t>(i)].sink();
      svc->start(start("r" + std::to_string(i), "a", 2), [&, keep](const std::string& text) {
        keep(text);
        std::unique_lock lock(mutex);
        if (text.find("\"overloaded\"") != std::string::npos) ++overloaded;
        const bool held = text.find("\"kind\":\"accepted\"") != std::string::npos;
        if (held) ++accepted;
        changed.notify_all();
        if (!held) return;
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
      });
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return accepted + overloaded == kStarts || accepted > 9; });
    EXPECT_EQ(accepted, 9);
    EXPECT_EQ(overloaded, kStarts - 9);
    release = true;
    changed.notify_all();
  }
  for (std::thread& t : starters) t.join();
  svc->wait_idle();
  int completed = 0;
  for (int i = 0; i < kStarts; ++i) {
    if (got[static_cast<std::size_t>(i)].checked_receipt("r" + std::to_string(i)).status == "completed") ++completed;
  }
  EXPECT_EQ(completed, 9);
}

TEST_F(ServiceScriptedTest, AFullModelAtTheHeadHoldsBackOtherModels) {
  Gate gate;
  auto svc = service({{.name = "a", .text = "aaaaaaaa", .prefill_gate = &gate}, {.name = "b", .text = "bbbb"}}, 2);
  Collected a1, a2, a3, b1;
  svc->start(start("a1", "a", 3), a1.sink());
  gate.wait_entered();
  svc->start(start("a2", "a", 3), a2.sink());
  svc->start(start("a3", "a", 3), a3.sink());
  svc->start(start("b1", "b", 2), b1.sink());
  gate.open();
  svc->wait_idle();

  EXPECT_EQ(a1.checked_receipt("a1").output_text, "aaa");
  EXPECT_EQ(a2.checked_receipt("a2").output_text, "aaa");
  EXPECT_EQ(a3.checked_receipt("a3").output_text, "aaa");
  EXPECT_EQ(b1.checked_receipt("b1").output_text, "bb");
  // b1 waits behind a3, and a3 waits until a1 frees a sequence of model a.
  const std::vector<std::string> expected = {"a prefill 0", "a batch 0",   "a prefill 1", "a batch 0 1", "a prefill 0",
                                             "b prefill 0", "a batch 1 0", "b batch 0",   "a batch 0"};
  EXPECT_EQ(journal_.snapshot(), expected);
}

TEST_F(ServiceScriptedTest, AFailingModelEndsOnlyItsOwnRequests) {
  Gate gate;
  auto svc = service({{.name = "a", .text = "xyz", .fail_on_batch_call = 2, .prefill_gate = &gate},
                      {.name = "b", .text = "hello"}},
                     2);
  Collected a, b;
  svc->start(start("ra", "a", 8), a.sink());
  gate.wait_entered();
  svc->start(start("rb", "b", 5), b.sink());
  gate.open();
  svc->wait_idle();

  const wire::Receipt failed = a.checked_receipt("ra");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.finish_reason, "error");
  EXPECT_EQ(failed.failure->code, "engine-error");
  EXPECT_EQ(failed.failure->stage, "partial_output");
  EXPECT_EQ(failed.failure->message, "nerrin: scripted: the decode step failed");
  EXPECT_EQ(failed.usage.completion_tokens, 2);  // the prefill's token and one step's
  const wire::Receipt done = b.checked_receipt("rb");
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.output_text, "hello");
  // Model a's failing step and b's first step belong to one cycle; b goes on.
  const std::vector<std::string> expected = {"a prefill 0", "a batch 0", "b prefill 0", "a batch 0",
                                             "b batch 0",   "b batch 0", "b batch 0",   "b batch 0"};
  EXPECT_EQ(journal_.snapshot(), expected);
}

TEST_F(ServiceScriptedTest, StopStringEndsTheGenerationEarly) {
  for (int sequences : {1, 2}) {
    SCOPED_TRACE(sequences);
    auto svc = service({{.name = "a", .text = "hello world, and more"}}, sequences);
    Collected got;
    svc->start(start("r", "a", 20, {"wor"}), got.sink());
    svc->wait_idle();
    const wire::Receipt r = got.checked_receipt("r");
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.finish_reason, "stop");
    EXPECT_EQ(r.output_text, "hello ");
    EXPECT_EQ(r.usage.completion_tokens, 9);  // stopped on the token that completed "wor"
  }
}

TEST_F(ServiceScriptedTest, CancelInTheMiddleOfAGeneration) {
  for (int sequences : {1, 2}) {
    SCOPED_TRACE(sequences);
    Gate gate;
    // Sequential decoding passes through decode; batched through decode_batch,
    // so hold the batched worker in its prefill instead and cancel then.
    Script script{.name = "a", .text = "abcdefghijklmnop"};
    if (sequences == 1) {
      script.decode_gate = &gate;
      script.gate_token = 4;
    } else {
      script.prefill_gate = &gate;
    }
    auto svc = service({script}, sequences);
    Collected got;
    svc->start(start("r", "a", 16), got.sink());
    gate.wait_entered();
    svc->control(cancel("r"));
    gate.open();
    svc->wait_idle();
    const wire::Receipt r = got.checked_receipt("r");
    EXPECT_EQ(r.status, "cancelled");
    EXPECT_EQ(r.finish_reason, "cancelled");
    EXPECT_EQ(r.failure->message, "cancelled while running");
    EXPECT_LT(r.usage.completion_tokens, 16);
    if (sequences == 1) {
      EXPECT_EQ(r.failure->stage, "partial_output");
      EXPECT_EQ(r.usage.completion_tokens, 5);
      EXPECT_EQ(r.output_text, "abcd");
    }
  }
}

// Both workers encode a request's image and inject its rows before the
// prefill: "@" (the image token of the SigLIP tower written here) grows into
// the tower's 4 tokens in place (after the space the tokenizer puts first).
TEST_F(ServiceScriptedTest, ImageRowsReachTheModelBeforeItsPrefill) {
  write_image_model("{% for m in messages %}{% if m.content is string %}{{ m.content }}"
                    "{% else %}@{{ m.content[1].text }}{% endif %}{% endfor %}");
  const std::vector<std::uint8_t> rgb(192, 7);
  for (int max_sequences : {1, 2}) {
    auto svc = service({{.name = "a", .text = "abcdefgh"}}, max_sequences, true);
    wire::Start s = wire::decode_start(start("img", "a", 2));
    s.operation = "vlm.generate";
    s.image = wire::ImageDescriptor{8, 8, 192};
    Collected got;
    svc->start(wire::encode(s), got.sink(), rgb);
    svc->wait_idle();
    EXPECT_EQ(got.checked_receipt("img").status, "completed") << got.documents.back();
    EXPECT_EQ(got.receipt().usage.prompt_tokens, 1 + 4 + 5);  // " @Hello" with "@" grown to 4 tokens
    const auto events = journal_.snapshot();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - (max_sequences == 1 ? 1 : 2)], "a image rows 1..5 of 48 floats")
        << "workers: " << max_sequences;
  }
}

// The list form: two images, their bytes back to back in one attachment,
// reach the model in their order, each at its own placeholder of the
// template's two image parts; their count must match the template's.
TEST_F(ServiceScriptedTest, TwoImagesReachTheModelInTheirOrder) {
  write_image_model("{% for m in messages %}{% if m.content is string %}{{ m.content }}"
                    "{% else %}{% for c in m.content %}{% if c.type == 'image' %}@{% else %}{{ c.text }}{% endif %}"
                    "{% endfor %}{% endif %}{% endfor %}");
  const Image first{8, 8, std::vector<std::uint8_t>(192, 7)};
  const Image second{8, 8, std::vector<std::uint8_t>(192, 200)};
  std::vector<std::uint8_t> attachment = first.bytes;
  attachment.insert(attachment.end(), second.bytes.begin(), second.bytes.end());
  auto encoder = VisionEncoder::load(dir_.path(), "cpu", 1);
  const std::vector<float> want_first = encoder->encode_features(first).rows;
  const std::vector<float> want_second = encoder->encode_features(second).rows;
  ASSERT_NE(want_first, want_second);

  auto svc = service({{.name = "a", .text = "abcdefgh", .sequences = 1}}, 1, true);
  wire::Start s = wire::decode_start(start("two", "a", 2));
  s.operation = "vlm.generate";
  s.images = {wire::ImageDescriptor{8, 8, 192}, wire::ImageDescriptor{8, 8, 192}};
  Collected got;
  svc->start(wire::encode(s), got.sink(), attachment);
  svc->wait_idle();
  EXPECT_EQ(got.checked_receipt("two").status, "completed") << got.documents.back();
  EXPECT_EQ(got.receipt().usage.prompt_tokens, 1 + 4 + 4 + 5);  // " @@Hello", each "@" grown to 4 tokens
  {
    std::lock_guard lock(journal_.mutex);
    ASSERT_EQ(journal_.image_blocks.size(), 2u);
    EXPECT_EQ(journal_.image_blocks[0].first, (std::pair<int, int>{1, 5}));
    EXPECT_EQ(journal_.image_blocks[1].first, (std::pair<int, int>{5, 9}));
    EXPECT_EQ(journal_.image_blocks[0].second, want_first);
    EXPECT_EQ(journal_.image_blocks[1].second, want_second);
  }

  // An attachment that is not the descriptors' sum fails the start itself.
  wire::Start short_one = s;
  short_one.request_id = "short";
  Collected refused;
  EXPECT_THROW(svc->start(wire::encode(short_one), refused.sink(), first.bytes), Error);

  // A template that writes one image part where the start has two.
  write_image_model("{% for m in messages %}{% if m.content is string %}{{ m.content }}"
                    "{% else %}@{{ m.content[2].text }}{% endif %}{% endfor %}");
  auto single = service({{.name = "a", .text = "abcdefgh", .sequences = 1}}, 1, true);
  wire::Start again = s;
  again.request_id = "again";
  Collected mismatch;
  single->start(wire::encode(again), mismatch.sink(), attachment);
  single->wait_idle();
  const wire::Receipt receipt = mismatch.checked_receipt("again");
  EXPECT_EQ(receipt.status, "rejected");
  ASSERT_TRUE(receipt.failure);
  EXPECT_EQ(receipt.failure->message, "the prompt must contain one image placeholder per image");
}

}  // namespace
}  // namespace nerrin
