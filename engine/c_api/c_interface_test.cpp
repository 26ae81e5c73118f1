/*
 * Tests the C interface of the loaded library from the outside: exported names, error reporting,
 * null handles, model and tokenizer calls, and the service with its callbacks. Most tests look
 * their functions up in the open library, call them, and check the return code together with the
 * thread's error text. That text has to be read before the next successful guarded call, which
 * clears it. Service tests gather documents in Collected objects and free the service before they
 * read them. The last test runs a separate client program against the same library.
 */
#include "engine/c_api/nerrin.h"
#include "engine/c_api/library_test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/text_file.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/text/tokenizer.h"
#include "engine/wire/reader.h"

namespace {

using CInterfaceTest = nerrin::c_api_test::LibraryTest;

// EXPECT inside the loop lets one run report each missing name. The last lookup spells the mangled
// name of load_model taking a string and LoadOptions by const reference, so it has to follow any
// change of that signature, or a null result no longer tells anything.
TEST_F(CInterfaceTest, ExportsEveryFunction) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  for (const char* name :
       {"nerrin_abi_version", "nerrin_last_error", "nerrin_model_load", "nerrin_model_free", "nerrin_model_backend",
        "nerrin_model_vocab_size", "nerrin_model_position", "nerrin_model_reset", "nerrin_prefill", "nerrin_decode",
        "nerrin_generate", "nerrin_generate_greedy", "nerrin_sample", "nerrin_tokenizer_load", "nerrin_tokenizer_free",
        "nerrin_tokenize", "nerrin_detokenize", "nerrin_service_mlx_policy_version", "nerrin_service_create",
        "nerrin_service_start", "nerrin_service_start_rgb", "nerrin_service_image_geometry", "nerrin_service_control",
        "nerrin_service_free", "nerrin_service_create_with_clock"}) {
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  }
  // The C++ engine behind the boundary stays hidden.
  EXPECT_EQ(dlsym(handle_, "_ZN6nerrin10load_modelERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11LoadOptionsE"),
            nullptr);
}

// Walks one thread through failure, an unguarded call, success and failure again, and checks after
// each step what the error text holds.
TEST_F(CInterfaceTest, LastErrorIsPerThreadAndClearedBySuccess) {
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_abi_version);
  NERRIN_BIND(nerrin_service_mlx_policy_version);
  NERRIN_BIND(nerrin_last_error);
  NERRIN_BIND(nerrin_model_load);
  NERRIN_BIND(nerrin_sample);
  EXPECT_EQ(nerrin_abi_version_(), 2);
  EXPECT_EQ(nerrin_service_mlx_policy_version_(), 1);
  EXPECT_STREQ(nerrin_last_error_(), "");

  // A marker address that is never dereferenced. It shows that a failed load leaves the caller's
  // output pointer as it was.
  nerrin_model* model = reinterpret_cast<nerrin_model*>(0x1);
  EXPECT_EQ(nerrin_model_load_(nullptr, nullptr, &model), 1);
  EXPECT_EQ(model, reinterpret_cast<nerrin_model*>(0x1));
  EXPECT_STREQ(nerrin_last_error_(), "null argument");
  // The version query does not touch the error text, so the message of the failed load is still
  // there afterwards.
  EXPECT_EQ(nerrin_abi_version_(), 2);
  EXPECT_STREQ(nerrin_last_error_(), "null argument");

  std::string other;
  // The new thread copies its text into a string before it ends, because the returned pointer
  // refers to that thread's own storage. The join makes the copy complete before it is compared.
  std::thread([&] { other = nerrin_last_error_(); }).join();
  EXPECT_EQ(other, "");

  // The largest logit, 2, stands at index 1, so sampling with null parameters has to return token
  // 1. This success also clears the earlier message.
  const float logits[3] = {0, 2, 1};
  int32_t token = -1;
  EXPECT_EQ(nerrin_sample_(logits, 3, nullptr, 0, &token), 0);
  EXPECT_EQ(token, 1);
  EXPECT_STREQ(nerrin_last_error_(), "");

  nerrin_sampling bad{1.0f, 0.0f, 0, 0.0f, 0};
  EXPECT_EQ(nerrin_sample_(logits, 3, &bad, 0, &token), 1);
  // rfind with position 0 matches only at the start of the text. The prefix tells errors thrown by
  // the engine from the argument checks of the C layer, whose texts, such as "bad arguments", come
  // without it.
  EXPECT_EQ(std::string(nerrin_last_error_()).rfind("nerrin: ", 0), 0u) << nerrin_last_error_();
  EXPECT_EQ(nerrin_sample_(logits, 0, nullptr, 0, &token), 1);
  EXPECT_STREQ(nerrin_last_error_(), "bad arguments");
}

// Getters answer a null handle with an empty string or 0, the free functions do nothing, and
// functions that return a status fail with 1 and a message.
TEST_F(CInterfaceTest, NullHandlesAreHarmless) {
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_model_backend);
  NERRIN_BIND(nerrin_model_vocab_size);
  NERRIN_BIND(nerrin_model_position);
  NERRIN_BIND(nerrin_model_free);
  NERRIN_BIND(nerrin_tokenizer_free);
  NERRIN_BIND(nerrin_service_free);
  NERRIN_BIND(nerrin_decode);
  NERRIN_BIND(nerrin_last_error);
  NERRIN_BIND(nerrin_service_start_rgb);
  EXPECT_STREQ(nerrin_model_backend_(nullptr), "");
  EXPECT_EQ(nerrin_model_vocab_size_(nullptr), 0);
  EXPECT_EQ(nerrin_model_position_(nullptr), 0);
  nerrin_model_free_(nullptr);
  nerrin_tokenizer_free_(nullptr);
  nerrin_service_free_(nullptr);
  EXPECT_EQ(nerrin_decode_(nullptr, 1, nullptr), 1);
  EXPECT_STREQ(nerrin_last_error_(), "null model");
  // The service and the image pointer are both null while an image length of 3 is given. The
  // lambda captures nothing, so it converts to the plain function pointer that the C signature
  // takes.
  EXPECT_EQ(nerrin_service_start_rgb_(nullptr, "{}", 2, nullptr, 3, [](void*, const char*, size_t) {}, nullptr), 1);
  EXPECT_STREQ(nerrin_last_error_(), "null argument");
}

// Follows one model from a failed load through prefill, reset and generation to its release. The
// position is checked along the way, since it shows how many tokens the model has taken in.
TEST_F(CInterfaceTest, ModelLoadPrefillAndGenerate) {
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_model_load);
  NERRIN_BIND(nerrin_model_free);
  NERRIN_BIND(nerrin_model_backend);
  NERRIN_BIND(nerrin_model_vocab_size);
  NERRIN_BIND(nerrin_model_position);
  NERRIN_BIND(nerrin_model_reset);
  NERRIN_BIND(nerrin_prefill);
  NERRIN_BIND(nerrin_generate);
  NERRIN_BIND(nerrin_generate_greedy);
  NERRIN_BIND(nerrin_last_error);
  nerrin::testing::TempDir dir;
  nerrin::testing::write_tiny_decoder(dir.path(), {});

  // An unknown backend name is refused by the engine itself, hence the prefixed message, and the
  // model pointer stays null.
  nerrin_load_options unknown{"quantum", 0, 0, 0};
  nerrin_model* model = nullptr;
  EXPECT_EQ(nerrin_model_load_(dir.path().c_str(), &unknown, &model), 1);
  EXPECT_EQ(std::string(nerrin_last_error_()).rfind("nerrin: ", 0), 0u) << nerrin_last_error_();
  EXPECT_EQ(model, nullptr);

  // A null backend leaves the choice to the library, and the negative value is accepted too: the
  // load has to succeed with both.
  nerrin_load_options options{nullptr, 0, -5, 2};
  ASSERT_EQ(nerrin_model_load_(dir.path().c_str(), &options, &model), 0) << nerrin_last_error_();
  // "auto" (no backend named) takes the GPU where the machine has a real one.
  EXPECT_STREQ(nerrin_model_backend_(model), nerrin::metal_available() ? "metal" : "cpu");
  EXPECT_EQ(nerrin_model_vocab_size_(model), 64);

  const int32_t prompt[3] = {1, 2, 3};
  // A prompt of length 0 is refused, although the pointer is valid.
  EXPECT_EQ(nerrin_prefill_(model, prompt, 0, nullptr), 1);
  EXPECT_STREQ(nerrin_last_error_(), "bad arguments");
  // The logits output may be null when the caller wants only the tokens taken in.
  EXPECT_EQ(nerrin_prefill_(model, prompt, 3, nullptr), 0);
  EXPECT_EQ(nerrin_model_position_(model), 3);
  nerrin_model_reset_(model);
  EXPECT_EQ(nerrin_model_position_(model), 0);

  int32_t ids[4] = {-1, -1, -1, -1};
  int32_t count = -1;
  // Starts with ones, so that the zeros checked below prove that the call wrote the fields even
  // though it generated nothing.
  nerrin_timing timing{1, 1, 1};
  EXPECT_EQ(nerrin_generate_(model, prompt, 3, 0, nullptr, 0, ids, &count, &timing), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(timing.first_token_seconds, 0);
  EXPECT_EQ(timing.generated_tokens, 0);

  // Clears what the call before may have left in the context, so that the position checked below
  // counts from 0.
  nerrin_model_reset_(model);
  ASSERT_EQ(nerrin_generate_greedy_(model, prompt, 3, 4, 0, ids, &count, &timing), 0) << nerrin_last_error_();
  EXPECT_EQ(count, 4);
  EXPECT_EQ(timing.generated_tokens, 4);
  // Three prompt tokens and the first three of the four generated ones were fed in: 3 + 3 = 6.
  EXPECT_EQ(nerrin_model_position_(model), 6);  // the last sampled id is not fed back
  nerrin_model_reset_(model);
  int32_t again[4] = {};
  // The timing pointer may be null. Greedy generation from a reset model has to repeat the same
  // ids.
  ASSERT_EQ(nerrin_generate_greedy_(model, prompt, 3, 4, 0, again, &count, nullptr), 0);
  EXPECT_EQ(std::vector<int32_t>(ids, ids + 4), std::vector<int32_t>(again, again + 4));
  nerrin_model_free_(model);
}

}  // namespace

namespace {

using nerrin::service_test::write_served_model;

// Both functions write the needed size even when they fail for lack of room, so a caller can ask
// with capacity 0, allocate, and call again. The test tries capacity zero, one too small, and
// exact.
TEST_F(CInterfaceTest, TokenizeAndDetokenizeReportTheSizeBeforeTheCapacityCheck) {
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_tokenizer_load);
  NERRIN_BIND(nerrin_tokenizer_free);
  NERRIN_BIND(nerrin_tokenize);
  NERRIN_BIND(nerrin_detokenize);
  NERRIN_BIND(nerrin_last_error);
  nerrin::testing::TempDir dir;
  write_served_model(dir.path());

  nerrin_tokenizer* tokenizer = nullptr;
  EXPECT_EQ(nerrin_tokenizer_load_(nullptr, &tokenizer), 1);
  EXPECT_STREQ(nerrin_last_error_(), "null argument");
  // The C loader takes the model directory, while the reference tokenizer below is given the path
  // of tokenizer.json itself.
  EXPECT_EQ(nerrin_tokenizer_load_(dir.file("missing").c_str(), &tokenizer), 1);
  EXPECT_EQ(std::string(nerrin_last_error_()).rfind("nerrin: ", 0), 0u) << nerrin_last_error_();
  EXPECT_EQ(tokenizer, nullptr);
  ASSERT_EQ(nerrin_tokenizer_load_(dir.path().c_str(), &tokenizer), 0) << nerrin_last_error_();

  // The same ids the engine's tokenizer gives.
  const std::string text = "Hello, world";
  const nerrin::Tokenizer reference = nerrin::Tokenizer::load(dir.file("tokenizer.json"));
  const std::vector<int> expected = reference.encode(text, false);
  // Stops the test here on an empty result, because the buffer sized count - 1 below needs a count
  // of at least 1.
  ASSERT_FALSE(expected.empty());
  const std::string decoded = reference.decode(expected, false);

  int32_t count = -1;
  EXPECT_EQ(nerrin_tokenize_(tokenizer, text.data(), text.size(), 0, nullptr, 0, &count), 1);
  EXPECT_STREQ(nerrin_last_error_(), "nerrin_tokenize: output capacity too small");
  EXPECT_EQ(count, static_cast<int32_t>(expected.size()));
  std::vector<int32_t> ids(static_cast<std::size_t>(count) - 1);
  // One id short also fails, and writes the full size into count again. The resize after it
  // therefore makes room for all ids and not for one less.
  EXPECT_EQ(nerrin_tokenize_(tokenizer, text.data(), text.size(), 0, ids.data(), count - 1, &count), 1);
  ids.resize(static_cast<std::size_t>(count));
  ASSERT_EQ(nerrin_tokenize_(tokenizer, text.data(), text.size(), 0, ids.data(), count, &count), 0);
  EXPECT_STREQ(nerrin_last_error_(), "");
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), expected);
  int32_t empty = -1;
  // Null text is allowed when its length is 0 and gives no ids. With a length of 3 the same null
  // is refused.
  EXPECT_EQ(nerrin_tokenize_(tokenizer, nullptr, 0, 0, nullptr, 0, &empty), 0);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(nerrin_tokenize_(tokenizer, nullptr, 3, 0, nullptr, 0, &empty), 1);
  EXPECT_STREQ(nerrin_last_error_(), "bad arguments");
  EXPECT_EQ(nerrin_tokenize_(nullptr, text.data(), text.size(), 0, nullptr, 0, &empty), 1);
  EXPECT_STREQ(nerrin_last_error_(), "bad arguments");

  // A sizing call, then the text with its terminator.
  std::size_t length = 0;
  // The reported length leaves out the terminator, so it equals the size of the decoded string.
  EXPECT_EQ(nerrin_detokenize_(tokenizer, ids.data(), count, 0, nullptr, 0, &length), 1);
  EXPECT_STREQ(nerrin_last_error_(), "nerrin_detokenize: output capacity too small");
  EXPECT_EQ(length, decoded.size());
  // A buffer of exactly length bytes is too small, because the terminator needs one more. The next
  // buffer, of length + 1, succeeds.
  std::string out(length, 'x');
  EXPECT_EQ(nerrin_detokenize_(tokenizer, ids.data(), count, 0, out.data(), length, &length), 1);
  std::vector<char> buffer(length + 1, 'x');
  ASSERT_EQ(nerrin_detokenize_(tokenizer, ids.data(), count, 0, buffer.data(), buffer.size(), &length), 0);
  EXPECT_STREQ(buffer.data(), decoded.c_str());

  // Special tokens are kept or skipped on request.
  const int32_t end = reference.token_to_id("<|endoftext|>");
  ASSERT_GE(end, 0);
  std::vector<int32_t> with_end = ids;
  with_end.push_back(end);
  buffer.assign(64, 'x');
  // The argument after the count decides about special tokens: 0 keeps the end token in the text,
  // 1 leaves it out. The buffer of 64 bytes holds either text with its terminator.
  ASSERT_EQ(nerrin_detokenize_(tokenizer, with_end.data(), count + 1, 0, buffer.data(), buffer.size(), &length), 0);
  EXPECT_STREQ(buffer.data(), (decoded + "<|endoftext|>").c_str());
  ASSERT_EQ(nerrin_detokenize_(tokenizer, with_end.data(), count + 1, 1, buffer.data(), buffer.size(), &length), 0);
  EXPECT_STREQ(buffer.data(), decoded.c_str());
  EXPECT_EQ(nerrin_detokenize_(tokenizer, ids.data(), -1, 0, buffer.data(), buffer.size(), &length), 1);
  EXPECT_STREQ(nerrin_last_error_(), "bad arguments");
  // Null ids with a count of 0 are valid and give an empty string. The terminator is still
  // written, which replaces the text left in the buffer.
  EXPECT_EQ(nerrin_detokenize_(tokenizer, nullptr, 0, 0, buffer.data(), buffer.size(), &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(buffer.data(), "");
  nerrin_tokenizer_free_(tokenizer);
}

using nerrin::service_test::Collected;

// Receives the service's documents for one request, under the lock of its collector. It also
// checks that a terminator follows the len bytes, so C callers can use json as an ordinary string.
void collect(void* ctx, const char* json, size_t len) {
  auto* got = static_cast<Collected*>(ctx);
  std::lock_guard lock(got->mutex);
  EXPECT_EQ(json[len], '\0');
  got->documents.emplace_back(json, len);
}

// The service configuration of the model write_served_model lays out in `dir`.
std::string served_config(const std::string& dir) {
  // Revision and digest have to equal those in served_start. The directory is pasted in without
  // escaping.
  return R"({"backend":"cpu","max_context":256,"text_flush_ms":0,"models":[{"id":"tiny","revision":")" +
         std::string(40, '0') + R"(","artifact_digest":"sha256:)" + std::string(64, 'f') + R"(","directory":")" + dir +
         R"("}]})";
}

// A start document for that model, created and due at the given times.
std::string served_start(const std::string& id, int64_t max_tokens, int64_t created_at = 4102444799000,
                         int64_t deadline = 4102444800000) {
  // The default times lie far ahead of the machine's clock, with the deadline one second after
  // creation, so requests that use them do not expire during a test run. The id is not escaped.
  return std::string(R"({"schema_version":1,"message_type":"start","request_id":")") + id +
         R"(","task_id":"t","operation":"llm.generate","runtime_revision":")" + std::string(64, 'a') +
         R"(","created_at_unix_ms":)" + std::to_string(created_at) + R"(,"deadline_unix_ms":)" +
         std::to_string(deadline) + R"(,"model":{"id":"tiny","revision":")" + std::string(40, '0') +
         R"(","artifact_digest":"sha256:)" + std::string(64, 'f') +
         R"(","adapter_id":"base","quantization":"bf16"},"messages":[{"role":"user","content":"Hello"}],)"
         R"("sampling":{"temperature":0.0,"top_p":1.0,"seed":null,"stop":[]},)"
         R"("objective":{"workload_class":"interactive","context_tokens":256,"max_output_tokens":)" +
         std::to_string(max_tokens) +
         R"(,"batch_size":1},"memory":{"max_runtime_memory_bytes":268435456,"ssd_offload":"disabled"},)"
         R"("deployment_mode":"supported"})";
}

// Two requests run on one service: b is cancelled, a is started a second time while it is in
// flight, and the service is freed without waiting. The documents are checked only after that.
TEST_F(CInterfaceTest, ServiceStartEventsReceiptCancelAndFree) {
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_service_create);
  NERRIN_BIND(nerrin_service_start);
  NERRIN_BIND(nerrin_service_control);
  NERRIN_BIND(nerrin_service_free);
  NERRIN_BIND(nerrin_last_error);
  nerrin::testing::TempDir dir;
  write_served_model(dir.path());

  nerrin_service* service = nullptr;
  std::string bad = R"({"models":[]})";
  EXPECT_EQ(nerrin_service_create_(bad.data(), bad.size(), &service), 1);
  EXPECT_STREQ(nerrin_last_error_(), "nerrin: service config lists no models");
  std::string config = served_config(dir.path());
  ASSERT_EQ(nerrin_service_create_(config.data(), config.size(), &service), 0) << nerrin_last_error_();

  auto start_text = [](const std::string& id, int64_t max_tokens) { return served_start(id, max_tokens); };
  Collected first, second;
  // Asking for 200 tokens against b's 4 keeps a in flight for long enough that the cancel and the
  // repeated start below find both requests unfinished.
  std::string a = start_text("a", 200);
  std::string b = start_text("b", 4);
  ASSERT_EQ(nerrin_service_start_(service, a.data(), a.size(), collect, &first), 0) << nerrin_last_error_();
  ASSERT_EQ(nerrin_service_start_(service, b.data(), b.size(), collect, &second), 0) << nerrin_last_error_();
  std::string cancel = R"({"schema_version":1,"message_type":"control","control_id":"c1","action":"cancel","target_request_id":"b","issued_at_unix_ms":0})";
  EXPECT_EQ(nerrin_service_control_(service, cancel.data(), cancel.size()), 0) << nerrin_last_error_();
  // A repeated id is refused by the return code of the call, so no document is sent for it, and
  // the collector of the first start stays valid.
  EXPECT_EQ(nerrin_service_start_(service, a.data(), a.size(), collect, &first), 1);
  EXPECT_STREQ(nerrin_last_error_(), "nerrin: request_id a is already in flight");
  nerrin_service_free_(service);

  // The service is freed: every document has arrived.
  for (Collected* got : {&first, &second}) {
    // At least one event and the receipt at the end. No lock is taken here, because no callback
    // can run once the service is freed.
    ASSERT_GE(got->documents.size(), 2u);
    // The first document is an event and names its request, and checked_receipt is then given that
    // id to compare with.
    nerrin::wire::Receipt r = got->checked_receipt(nerrin::wire::decode_event(got->documents[0]).request_id);
    if (r.request_id == "b") {
      EXPECT_EQ(r.status, "cancelled");
    } else {
      // Freeing the service may cut a short, or a may have finished first. Both are correct, so
      // the check accepts either.
      EXPECT_TRUE(r.status == "completed" || r.status == "cancelled") << r.status;
    }
  }
}

// The clock callback, with ctx pointing at the test's time. The value is atomic because the
// service may read it from another thread than the test's.
int64_t read_test_clock(void* ctx) { return static_cast<std::atomic<int64_t>*>(ctx)->load(); }

// On the caller's clock, here 2001-09-09, far behind the machine's: a request
// it dates is admitted and its documents carry its time, while one whose
// deadline it has passed is refused, by the machine's clock both long past.
TEST_F(CInterfaceTest, ServiceJudgesDeadlinesByTheCallersClock) {
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_service_create_with_clock);
  NERRIN_BIND(nerrin_service_start);
  NERRIN_BIND(nerrin_service_free);
  NERRIN_BIND(nerrin_last_error);
  nerrin::testing::TempDir dir;
  write_served_model(dir.path());
  const std::string config = served_config(dir.path());
  // Never moved during the test, so each timestamp the service takes from this clock has to equal
  // it exactly.
  std::atomic<int64_t> now{1'000'000'000'000};

  nerrin_service* service = nullptr;
  // A null clock function is refused even though its context is given, and no service is created.
  EXPECT_EQ(nerrin_service_create_with_clock_(config.data(), config.size(), nullptr, &now, &service), 1);
  EXPECT_STREQ(nerrin_last_error_(), "null argument");
  EXPECT_EQ(service, nullptr);
  ASSERT_EQ(nerrin_service_create_with_clock_(config.data(), config.size(), read_test_clock, &now, &service), 0)
      << nerrin_last_error_();

  Collected current, stale;
  // The first deadline lies 600 seconds after the test's time. The second request was created 700
  // seconds before it and was due 100 seconds before it, so only the second is late.
  const std::string dated = served_start("current", 4, now - 1'000, now + 600'000);
  const std::string late = served_start("stale", 4, now - 700'000, now - 100'000);
  ASSERT_EQ(nerrin_service_start_(service, dated.data(), dated.size(), collect, &current), 0) << nerrin_last_error_();
  // A late request is still accepted by the call, with 0. Its refusal comes as a receipt with the
  // code deadline-exceeded.
  ASSERT_EQ(nerrin_service_start_(service, late.data(), late.size(), collect, &stale), 0) << nerrin_last_error_();
  // Only the first request needs a wait, since freeing could cancel it while it runs. The refusal
  // of the other has arrived once the free returns.
  EXPECT_TRUE(nerrin::service_test::wait_for_receipt(current));
  nerrin_service_free_(service);

  const nerrin::wire::Receipt admitted = current.checked_receipt("current");
  EXPECT_EQ(admitted.status, "completed");
  EXPECT_EQ(admitted.completed_at_unix_ms, now.load());
  // Leaves out the last document, which is the receipt and not an event. Writing the bound as i +
  // 1 < size also avoids an unsigned wraparound on an empty list.
  for (std::size_t i = 0; i + 1 < current.documents.size(); ++i) {
    EXPECT_EQ(nerrin::wire::decode_event(current.documents[i]).emitted_at_unix_ms, now.load());
  }
  const nerrin::wire::Receipt refused = stale.checked_receipt("stale");
  EXPECT_EQ(refused.status, "rejected");
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->code, "deadline-exceeded");
  EXPECT_EQ(refused.completed_at_unix_ms, now.load());
}

}  // namespace

namespace {

// Runs the client as a process of its own and judges it by its exit status and by the receipt it
// prints.
TEST(CInterfaceCHostTest, C11ProgramRunsARequestAndACancel) {
  nerrin::testing::TempDir dir;
  write_served_model(dir.path());
  // The client gets the library path and the model directory as arguments, and the shell sends its
  // standard output to a file in the temporary directory.
  std::string command = std::string(NERRIN_SERVICE_CLIENT) + " " + NERRIN_LIBRARY_PATH + " " + dir.path() + " > " +
                        dir.file("receipt.json");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string receipt = nerrin::read_text_file(dir.file("receipt.json"));
  while (!receipt.empty() && receipt.back() == '\n') receipt.pop_back();
  // Gets the text after the loop above has removed the trailing newlines, so that the decoder sees
  // only the document.
  nerrin::wire::Receipt r = nerrin::wire::decode_receipt(receipt);
  // The command passes neither a request id nor a token count, so these expected values have to
  // follow what the client program itself sends.
  EXPECT_EQ(r.request_id, "a");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.usage.completion_tokens, 4);
}

}  // namespace
