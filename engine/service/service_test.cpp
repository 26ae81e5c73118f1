/*
 * Runs the request service against a tiny CPU decoder and checks the documents it sends back. A
 * test encodes a start document, hands it to the service with a collecting sink, waits for the
 * worker to go idle and decodes the last document as the receipt. Refused requests get their
 * receipt during the start call itself, while admitted ones get theirs from the worker. Sinks
 * write into objects owned by the test, so these must live until the service is idle or destroyed.
 */
#include "engine/service/service.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/text_file.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/wire/reader.h"
#include "engine/wire/sample_documents.h"
#include "engine/wire/stream_validator.h"

namespace nerrin {
namespace {

using testing::error_of;

using service_test::Collected;

// The model directory belongs to the fixture and each test body builds its own service, so the
// files outlast every service that reads them.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service_test::write_served_model(dir_.path()); }

  // The id and the forty-zero revision have to match those in the sample start document, which
  // most tests send with its model unchanged. One sequence is the default; passing 2 selects
  // batched stepping.
  ServiceOptions options(int max_sequences = 1) {
    ServiceModel m;
    m.id = "tiny";
    m.revision = std::string(40, '0');
    m.artifact_digest = "sha256:" + std::string(64, 'f');
    m.directory = dir_.path();
    ServiceOptions o;
    o.models = {m};
    o.backend = "cpu";
    o.max_context = 256;
    o.max_sequences = max_sequences;
    o.text_flush_ms = 0;
    return o;
  }

  // The deadline is 24 hours after the Unix epoch, long past, so this document suits only calls
  // that throw before admission looks at the deadline.
  static std::string start_doc(const std::string& id, int max_tokens = 4) {
    wire::Start s = wire::testing::sample_start();
    s.request_id = id;
    s.created_at_unix_ms = 1;
    s.deadline_unix_ms = 86400000;
    s.objective.max_output_tokens = max_tokens;
    return wire::encode(s);
  }

  nerrin::testing::TempDir dir_;
};

TEST_F(ServiceTest, RunsARequestToItsReceipt) {
  Service service(options());
  Collected got;
  wire::Start s = wire::testing::sample_start();
  s.deadline_unix_ms = 4102444800000;  // far ahead
  s.created_at_unix_ms = s.deadline_unix_ms - 1000;
  s.objective.max_output_tokens = 5;
  service.start(wire::encode(s), got.sink());
  service.wait_idle();
  wire::StreamValidator stream("req-1");
  std::string text;
  int64_t tokens = 0;
  // Stops one short of the end because the last document is the receipt. Writing `i + 1 < size`
  // also keeps an empty list from wrapping the unsigned size below zero.
  for (std::size_t i = 0; i + 1 < got.documents.size(); ++i) {
    wire::Event e = wire::decode_event(got.documents[i]);
    stream.accept(e);
    if (e.kind == "text_delta") {
      text += *e.text_delta;
      tokens += *e.generated_tokens_delta;
    }
  }
  wire::Receipt r = got.receipt();
  stream.accept(r);
  EXPECT_EQ(wire::decode_event(got.documents[0]).kind, "accepted");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.usage.prompt_tokens, 6);  // " Hello", one token per byte
  EXPECT_EQ(r.usage.completion_tokens, 5);
  EXPECT_EQ(r.output_text, text);
  // An upper bound only: the deltas may account for fewer tokens than the receipt's 5, but never
  // for more.
  EXPECT_LE(tokens, 5);
  EXPECT_EQ(r.execution.route, "direct_single_sequence");
  EXPECT_GT(r.metrics.peak_memory_bytes, 1 << 20);
}

TEST_F(ServiceTest, RefusalsAndContractErrors) {
  Service service(options());
  struct Case {
    std::function<wire::Start()> make;
    std::string code;
    std::string message;
  };
  // The first case keeps the sample's expired deadline and still reports the unknown model, so the
  // model is checked before the deadline. The last needs 6 + 96 = 102 tokens, two more than its
  // context of 100.
  const Case cases[] = {
      {[] { auto s = wire::testing::sample_start(); s.model.id = "other"; return s; }, "unsupported-model-revision",
       "model other at revision " + std::string(40, '0') + " is not installed in this runtime"},
      {[] { return wire::testing::sample_start(); }, "deadline-exceeded", "the deadline passed before admission"},
      {[] {
         auto s = wire::testing::sample_start();
         s.deadline_unix_ms = 4102444800000;
         s.created_at_unix_ms = s.deadline_unix_ms - 1000;
         s.objective.context_tokens = 100;
         s.objective.max_output_tokens = 96;
         return s;
       },
       "context-exceeded", "6 prompt tokens plus 96 output tokens exceed the 100-token context"},
  };
  for (const Case& c : cases) {
    Collected got;
    service.start(wire::encode(c.make()), got.sink());
    // A refusal is a single receipt with no "accepted" event before it, hence terminal sequence 0.
    ASSERT_EQ(got.documents.size(), 1u) << c.code;
    wire::Receipt r = got.receipt();
    EXPECT_EQ(r.terminal_sequence, 0);
    EXPECT_EQ(r.status, "rejected");
    EXPECT_EQ(r.execution.plan_id, "nerrin-admission-v1");
    EXPECT_EQ(r.failure->code, c.code);
    EXPECT_EQ(r.failure->message, c.message);
    EXPECT_EQ(r.failure->stage, "not_started");
  }
  // Broken calls, unlike refused requests, throw out of `start` and send nothing; `got` stays
  // empty through all three. `rfind` with position 0 tests for a prefix.
  Collected got;
  EXPECT_EQ(error_of([&] { service.start("{}", got.sink()); }).rfind("wire: ", 0), 0u);
  EXPECT_EQ(error_of([&] { service.start(start_doc("x"), Service::Sink{}); }),
            "nerrin: service: start needs an event sink");
  const std::uint8_t rgb[3] = {1, 2, 3};
  EXPECT_EQ(error_of([&] { service.start(start_doc("x"), got.sink(), rgb); }),
            "start does not describe an RGB attachment");
  EXPECT_TRUE(got.documents.empty());

  // After a drain, even a start with a valid model and a distant deadline is refused.
  service.control(R"({"schema_version":1,"message_type":"control","control_id":"c","action":"drain","issued_at_unix_ms":0})");
  wire::Start s = wire::testing::sample_start();
  s.deadline_unix_ms = 4102444800000;
  s.created_at_unix_ms = s.deadline_unix_ms - 1000;
  service.start(wire::encode(s), got.sink());
  EXPECT_EQ(got.receipt().failure->code, "service-draining");
}

TEST_F(ServiceTest, QueueStateOverloadAndCancel) {
  // The sinks outlive the service, whose worker may still write to them.
  Collected a, b, c;
  // "a" stays busy until "b" and "c" have arrived: its events from the
  // worker wait for this (a test thread that loses its core could otherwise
  // see "a" end first). Released on every exit, before the service joins.
  std::promise<void> arrived;
  // Shared, because the sink lambda captures it by copy and a plain future can only be moved.
  const std::shared_future<void> go = arrived.get_future().share();
  ServiceOptions o = options();
  o.queue_limit = 1;
  Service service(o);
  // Declared after the service, so it is destroyed first: a failed assertion that leaves the test
  // early still frees the worker before the service's destructor waits for it. The flag prevents a
  // second `set_value`, which would throw.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { now(); }
  } release{arrived};
  const std::thread::id tester = std::this_thread::get_id();
  const Service::Sink held = [go, tester, inner = a.sink()](const std::string& text) {
    // `start` sends its first events on the calling thread. Waiting there would deadlock, since
    // that same thread releases the promise later.
    if (std::this_thread::get_id() != tester) go.wait();
    inner(text);
  };
  wire::Start s = wire::testing::sample_start();
  s.deadline_unix_ms = 4102444800000;
  s.created_at_unix_ms = s.deadline_unix_ms - 1000;
  s.objective.max_output_tokens = 200;
  s.request_id = "a";
  service.start(wire::encode(s), held);
  s.request_id = "b";
  service.start(wire::encode(s), b.sink());
  // Whether or not the worker has taken "a" yet, "b" waits behind it.
  std::vector<std::string> seen;
  {
    // The worker is alive, so the list is copied under its lock and examined afterwards.
    std::lock_guard lock(b.mutex);
    seen = b.documents;
  }
  ASSERT_EQ(seen.size(), 2u);
  wire::Event queued = wire::decode_event(seen[1]);
  EXPECT_EQ(queued.kind, "queue_state");
  // Position 1 is behind "a" at 0, and the depth of 2 counts both. With a queue limit of 1 there
  // is no place left for "c".
  EXPECT_EQ(queued.queue_position, 1);
  EXPECT_EQ(queued.queue_depth, 2);
  s.request_id = "c";
  service.start(wire::encode(s), c.sink());
  EXPECT_EQ(c.receipt().failure->code, "overloaded");
  EXPECT_EQ(c.receipt().failure->message, "the request queue is full");
  const auto cancel = [&](const char* id) {
    service.control(std::string(R"({"schema_version":1,"message_type":"control","control_id":"c","action":"cancel",)") +
                    R"("target_request_id":")" + id + R"(","issued_at_unix_ms":0})");
  };
  // "b" is cancelled while "a" still holds the worker: released first, "a"
  // could finish and let "b" start before its cancel arrives.
  cancel("b");
  release.now();
  cancel("a");
  service.wait_idle();
  EXPECT_EQ(b.receipt().status, "cancelled");
  EXPECT_EQ(b.receipt().failure->message, "cancelled before it started");
  wire::Receipt ra = a.receipt();
  // Once released, "a" may finish its 200 tokens before the cancel reaches it, so both endings are
  // valid.
  EXPECT_TRUE(ra.status == "cancelled" || ra.status == "completed") << ra.status;
}

// On the CPU engine with two sequences, two requests decode side by side in
// batched steps and each answers exactly as it would alone.
TEST_F(ServiceTest, TwoSequencesAnswerAsEachWouldAlone) {
  auto run = [&](int max_sequences, int requests) {
    Service service(options(max_sequences));
    // Sized once and never grown: each sink keeps a pointer to its element, and the mutex inside
    // makes elements immovable.
    std::vector<Collected> got(static_cast<std::size_t>(requests));
    wire::Start s = wire::testing::sample_start();
    s.deadline_unix_ms = 4102444800000;
    s.created_at_unix_ms = s.deadline_unix_ms - 1000;
    s.objective.max_output_tokens = 12;
    s.sampling.temperature = 0;  // greedy: the same answer every time
    for (int i = 0; i < requests; ++i) {
      s.request_id = "r" + std::to_string(i);
      service.start(wire::encode(s), got[static_cast<std::size_t>(i)].sink());
    }
    service.wait_idle();
    std::vector<wire::Receipt> receipts;
    for (int i = 0; i < requests; ++i)
      receipts.push_back(got[static_cast<std::size_t>(i)].checked_receipt("r" + std::to_string(i)));
    return receipts;
  };
  // The single-sequence run is the reference for both batched requests, which send the same
  // prompt.
  const wire::Receipt alone = run(1, 1).at(0);
  ASSERT_EQ(alone.status, "completed");
  for (const wire::Receipt& r : run(2, 2)) {
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.output_text, alone.output_text);
    EXPECT_EQ(r.usage.completion_tokens, alone.usage.completion_tokens);
  }
}

TEST_F(ServiceTest, ShutdownCancelsQueuedRequests) {
  // Outlives the inner scope, where the service is destroyed without `wait_idle`. The destructor
  // itself must leave every request with a receipt.
  std::vector<Collected> got(3);
  {
    Service service(options());
    wire::Start s = wire::testing::sample_start();
    s.deadline_unix_ms = 4102444800000;
    s.created_at_unix_ms = s.deadline_unix_ms - 1000;
    s.objective.max_output_tokens = 64;
    for (int i = 0; i < 3; ++i) {
      s.request_id = "r" + std::to_string(i);
      service.start(wire::encode(s), got[static_cast<std::size_t>(i)].sink());
    }
  }
  for (Collected& c : got) {
    wire::Receipt r = c.receipt();
    EXPECT_TRUE(r.status == "cancelled" || r.status == "completed") << r.status;
    if (r.status == "cancelled") {
      // The message depends on how far a request got: still queued at shutdown, or already taken
      // by the worker.
      EXPECT_TRUE(r.failure->message == "the service is shutting down" || r.failure->message == "cancelled while running")
          << r.failure->message;
    }
  }
}

}  // namespace
}  // namespace nerrin
