/*
 * Runs generation requests against the configured models and reports each one to its sink as
 * encoded events closed by a receipt. A caller's thread decodes, admits and queues a request; one
 * worker thread then generates, either a request at a time or in batches that advance by one token
 * per step. The queue, the running list, the id map and the drain and stop flags are shared under
 * one mutex, which is released while models run and sinks are called. Cancelling sets an atomic
 * flag that the worker checks between tokens, and destruction cancels what is left before joining
 * the worker.
 */
#include "engine/service/service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "engine/core/error.h"
#include "engine/loading/load_model.h"
#include "engine/service/outcome.h"
#include "engine/service/text_stream.h"
#include "engine/template/chat_template.h"
#include "engine/text/tokenizer.h"
#include "engine/vision/place_images.h"
#include "engine/vision/vision_encoder.h"
#include "engine/wire/reader.h"
#include "engine/wire/stream_validator.h"

namespace nerrin {
namespace {

// Used for durations such as queue time and token gaps. Its zero point is arbitrary, so a value
// must not be compared with a deadline, which is in Unix time.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The default wall clock for deadlines and event stamps. It can be adjusted while the process
// runs, so elapsed times come from steady_seconds instead.
int64_t machine_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Text deltas are cut well below the event limit: even if every byte were
// escaped as \u00XX the event stays under 131,072 bytes.
constexpr std::size_t kMaxDeltaBytes = 16384;

// Moves a cut back over UTF-8 continuation bytes (10xxxxxx) to the start of a character. For "a"
// followed by a two-byte character, a cut at 2 becomes 1. A cut at or past the end becomes the
// text's size.
std::size_t utf8_cut(const std::string& text, std::size_t at) {
  if (at >= text.size()) return text.size();
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

// A configured model with what its requests need. Admission uses the tokenizer, template and
// vision encoder on callers' threads; generation runs on the worker.
struct LoadedModel {
  ServiceModel config;
  std::unique_ptr<Model> model;
  std::unique_ptr<Tokenizer> tokenizer;
  ChatTemplateContext template_context;
  std::unique_ptr<ChatTemplate> chat_template;
  std::unique_ptr<VisionEncoder> vision;  // set only for models that accept RGB images
  // An end token accepted besides the model's own. The default -1 matches no sampled token, since
  // token ids count up from 0.
  int32_t eos_override = -1;
  // One flag per sequence, true while a slot holds it. After construction the worker alone touches
  // it, so it needs no lock.
  std::vector<bool> busy;

  bool is_end(int token) const {
    const auto& eos = model->eos_token_ids();
    return token == eos_override || std::find(eos.begin(), eos.end(), token) != eos.end();
  }
};

// Shared by the id map, the queue or running list, and the thread handling it, so it lives until
// the last of them lets go. The caller's thread fills it in up to queueing; after that the worker
// generates from it, while other threads may set its flags.
struct Request {
  wire::Start start;
  Service::Sink sink;
  // Sees the events and the receipt in sending order, so one validator has to serve the request
  // from start to end.
  wire::StreamValidator validator;
  LoadedModel* model = nullptr;
  // Token ids after admission, with each image placeholder already widened to that image's token
  // count.
  std::vector<int> prompt;
  bool has_image = false;
  std::vector<Image> images;  // the attachment in prompt order; the bytes are released once encoded
  int64_t next_sequence = 0;
  double arrival = 0;
  std::atomic<bool> cancelled{false};
  // Set before `cancelled` when the service itself is going away, so a
  // request that had not started says so instead of naming a cancel nobody sent.
  std::atomic<bool> shutting_down{false};
  // Text already passed to send. Once it is non-empty, a failure is reported at stage
  // partial_output, and the text becomes the output of a cancelled or failed request.
  std::string emitted;

  // Members are initialized in declaration order, so start must stay declared before validator,
  // which reads the request id from it.
  Request(wire::Start s, Service::Sink k) : start(std::move(s)), sink(std::move(k)), validator(start.request_id) {}
};

using RequestPtr = std::shared_ptr<Request>;

// The mutex guards queue, admitting, running, by_id, draining and stopping. Functions that lock it
// themselves, such as forget and release, must be called without it, because std::mutex is not
// recursive.
struct Service::Impl {
  class Generation;
  struct Slot;

  ServiceOptions options;
  Service::WallClock clock;
  std::vector<std::unique_ptr<LoadedModel>> models;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable idle;
  std::deque<RequestPtr> queue;
  // Requests admitted against the queue limit but not yet queued (their
  // admission checks run outside the lock): they count as queued.
  std::size_t admitting = 0;
  std::vector<RequestPtr> running;
  // Holds a request from registration in start until forget, so it also covers requests still in
  // admission, and keeps ids in flight unique.
  std::map<std::string, RequestPtr> by_id;
  // Set by a drain control and not cleared afterwards. New starts are refused while queued and
  // running requests go on to their end.
  bool draining = false;
  bool stopping = false;
  std::thread worker;

  using ModelFactory = std::function<std::unique_ptr<Model>(const ServiceModel&, const LoadOptions&)>;
  Impl(ServiceOptions o, const ModelFactory& make_model, Service::WallClock wall_clock);

  int64_t now_ms() const { return clock(); }
  ~Impl();

  // options.models and models are in the same (configuration) order.
  LoadedModel* find(std::string_view id, std::string_view revision, std::string_view digest,
                    std::string_view adapter) const {
    int index = find_model(options.models, id, revision, digest, adapter);
    return index < 0 ? nullptr : models[static_cast<std::size_t>(index)].get();
  }

  // A limit of one sequence selects the one-at-a-time loop, and the same answer tells the receipt
  // which route to report.
  bool batched() const { return options.max_sequences >= 2; }

  // Sequences no running request holds; the caller holds the mutex.
  int64_t free_sequences() const {
    // The batched loop applies max_sequences per model, so two models with 4 running each make 8
    // against a limit of 4; the result is then 0, not -4.
    return std::max<int64_t>(0, options.max_sequences - static_cast<int64_t>(running.size()));
  }

  // Delivery: every document passes the stream rules before the sink sees it.
  void send(Request& r, wire::Event event) {
    event.request_id = r.start.request_id;
    event.sequence = r.next_sequence;
    event.emitted_at_unix_ms = now_ms();
    // Encoding comes before accept, so an event that cannot be encoded throws without the
    // validator having counted it.
    std::string text = wire::encode(event);
    r.validator.accept(event);
    // Only an event that passed its checks takes a sequence number, so a
    // refused one cannot leave a gap that would invalidate the receipt.
    ++r.next_sequence;
    // An exception from the sink is swallowed, so a failing consumer does not stop the generation;
    // the sequence number stays used.
    try {
      r.sink(text);
    } catch (...) {
    }
  }

  // Every request ends with exactly one receipt: one that fails its own
  // checks is replaced by a plain engine error rather than dropped, which
  // would leave the caller waiting for a terminal that never comes.
  void finish(Request& r, const Outcome& outcome) {
    std::optional<ReceiptText> receipt = checked_receipt(r, outcome);
    if (!receipt) {
      // Starts from fresh values without the output text, token count or timings, so a value that
      // failed the checks is not carried into the second attempt.
      Outcome plain = base_outcome(r);
      plain.status = "failed";
      plain.finish_reason = "error";
      plain.failure = failure("engine-error", running_stage(r), false, "nerrin: the result failed its own checks");
      receipt = checked_receipt(r, plain);
    }
    if (!receipt) return;
    ++r.next_sequence;
    try {
      r.sink(receipt->text);
    } catch (...) {
    }
  }

  // Returns nothing when building or validating throws. It leaves next_sequence alone, so a
  // replacement receipt takes the same number as the one it replaces.
  std::optional<ReceiptText> checked_receipt(Request& r, const Outcome& outcome) {
    try {
      ReceiptText receipt = build_receipt(r.start.request_id, r.next_sequence, now_ms(),
                                          static_cast<int64_t>(r.prompt.size()), outcome, batched(), !r.emitted.empty());
      r.validator.accept(receipt.receipt);
      return receipt;
    } catch (...) {
      return std::nullopt;
    }
  }

  // Ends an admission that holds a place: the request takes it in the queue,
  // or (null) the place is given back.
  void settle_place(const RequestPtr& r) {
    // Both changes happen under one lock, so 3 queued plus 1 admitting becomes 4 plus 0 and no
    // start in between sees a free place that is not there.
    std::lock_guard lock(mutex);
    --admitting;
    if (r) queue.push_back(r);
  }

  void forget(const Request& r) {
    {
      std::lock_guard lock(mutex);
      auto it = by_id.find(r.start.request_id);
      // Erases the entry only if it still points to this very request, not to another one
      // registered under the same id.
      if (it != by_id.end() && it->second.get() == &r) by_id.erase(it);
    }
    idle.notify_all();
  }

  void release(const RequestPtr& r) {
    {
      std::lock_guard lock(mutex);
      // Leaves the running list before forget sends the idle signal. In the other order a waiter
      // could wake, still find the request running and go back to sleep with no later signal.
      running.erase(std::find(running.begin(), running.end(), r));
    }
    forget(*r);
  }

  // The values common to the outcomes made here. A model of architecture "llama" gives the plan id
  // nerrin-native-llama-v1; a request not yet matched to a model takes the admission plan and the
  // first model's backend, so at least one model must be configured.
  Outcome base_outcome(const Request& r) const {
    Outcome o;
    o.metrics.peak_memory_bytes = peak_memory_bytes();
    if (r.model != nullptr) {
      o.backend = r.model->model->backend();
      o.plan_id = std::string("nerrin-native-") + r.model->model->architecture() + "-v1";
    } else {
      o.backend = models.front()->model->backend();
      o.plan_id = kAdmissionPlanId;
    }
    return o;
  }

  // Every refusal is reported against the first configured model's backend.
  Outcome refused(const char* code, bool retryable, std::string message) const {
    return refusal_outcome(code, retryable, std::move(message), models.front()->model->backend());
  }

  // Leaves the token count at 0, which suits a request that never ran; complete fills it in for
  // one that did. The output stays unset when no text was sent.
  Outcome cancelled_outcome(const Request& r, std::string stage, std::string message, double queue_ms) const {
    Outcome o = base_outcome(r);
    o.status = "cancelled";
    o.finish_reason = "cancelled";
    o.failure = failure("cancelled", std::move(stage), false, std::move(message));
    o.metrics.queue_ms = queue_ms;
    if (!r.emitted.empty()) o.output_text = r.emitted;
    return o;
  }

  Outcome failed_outcome(const Request& r, wire::Failure f, int64_t completion_tokens, const GenerationTiming& timing,
                         double queue_ms) const {
    Outcome o = base_outcome(r);
    o.status = "failed";
    o.finish_reason = "error";
    o.failure = std::move(f);
    o.completion_tokens = completion_tokens;
    o.metrics.queue_ms = queue_ms;
    // With an empty timing, as for a deadline missed in the queue, the timing metrics stay unset.
    apply_timing(o, timing, r.arrival);
    if (!r.emitted.empty()) o.output_text = r.emitted;
    return o;
  }

  std::string running_stage(const Request& r) const { return r.emitted.empty() ? "running" : "partial_output"; }

  // The engine threw while generating; tokens already generated count,
  // whether or not their text went out.
  Outcome engine_failure(const Request& r, const char* message, std::size_t tokens, const GenerationTiming& timing,
                         double queue_ms) const {
    return failed_outcome(r, failure("engine-error", running_stage(r), false, message), static_cast<int64_t>(tokens),
                          timing, queue_ms);
  }

  void start(std::string_view text, Sink sink, std::span<const std::uint8_t> rgb);
  void control(std::string_view text);
  // Returns the refusal, or nothing when the request may be queued. On the way it sets the
  // request's model and prompt.
  std::optional<Outcome> admit(Request& r);
  // Encodes the request's image and hands its rows to the model for the next prefill.
  void prepare_image(Request& r);
  std::optional<Outcome> refused_at_start(const Request& r, double now) const;
  void work();
  void work_batched();
  void step(std::vector<std::unique_ptr<Slot>>& slots);
  void end(Slot& slot, Outcome outcome);
  void record(std::unique_ptr<Slot>& slot, int token, double time);
};

// One request's generation on the worker: tokens to streamed text.
class Service::Impl::Generation {
 public:
  // Here start is the moment the worker took the request: an arrival at 12.25 and a start at 12.5
  // give 250 ms of queueing. It also counts as the first flush time. The request is held by
  // reference, so the caller must keep it alive.
  Generation(Impl& service, Request& request, double start)
      : service_(service),
        request_(request),
        queue_ms_((start - request.arrival) * 1000),
        stream_(*request.model->tokenizer, request.start.sampling.stop, true),
        last_flush_(start) {
    const wire::Sampling& s = request.start.sampling;
    sampling_.temperature = static_cast<float>(s.temperature);
    // A tiny positive top_p must not narrow to 0, which the sampler refuses.
    sampling_.top_p = std::max(static_cast<float>(s.top_p), std::numeric_limits<float>::denorm_min());
    if (s.seed) {
      sampling_.seed = static_cast<uint64_t>(*s.seed);
    } else {
      // A request without a seed gets a random one. Each draw supplies 32 bits, so two are joined
      // to fill the 64-bit seed.
      std::random_device device("/dev/urandom");
      const uint64_t high = device();
      sampling_.seed = (high << 32) | device();
    }
  }

  const SamplingParams& sampling() const { return sampling_; }
  double queue_ms() const { return queue_ms_; }

  // Takes one token and returns false when generation should stop. The token's text is taken in
  // first, then cancellation is checked before the deadline and the deadline before a normal end,
  // the same precedence complete uses.
  bool on_token(int token) {
    const LoadedModel& m = *request_.model;
    // With match_mlx_eos the end token adds no text and is not counted; otherwise it goes through
    // the stream like other tokens.
    bool end_token = m.config.match_mlx_eos && m.is_end(token);
    if (!end_token) {
      pending_ += stream_.push(token);
      ++pending_tokens_;
    }
    if (request_.cancelled.load()) return false;
    if (service_.now_ms() >= request_.start.deadline_unix_ms) {
      // Remembered because complete runs later and could not otherwise tell a missed deadline from
      // a normal stop.
      deadline_passed_ = true;
      return false;
    }
    if (end_token || stream_.stopped()) return false;
    // Small pieces are gathered until the flush interval has passed or the text reaches one full
    // delta. An interval of 0 sends whatever text is ready after each token.
    if ((steady_seconds() - last_flush_) * 1000 >= service_.options.text_flush_ms || pending_.size() >= kMaxDeltaBytes) {
      flush();
    }
    return true;
  }

  void flush() {
    // Tokens whose text the stream still holds back stay in pending_tokens_ and are counted with
    // the next text that goes out.
    if (pending_.empty()) return;
    std::size_t at = 0;
    while (at < pending_.size()) {
      // Splits at character boundaries: 40,000 ASCII bytes go out as 16,384, 16,384 and 7,232.
      std::size_t cut = utf8_cut(pending_, at + kMaxDeltaBytes);
      // If the bytes offer no boundary after the current position, a hard cut is made instead, so
      // the loop moves forward on malformed text too.
      if (cut <= at) cut = std::min(pending_.size(), at + kMaxDeltaBytes);
      bool last = cut >= pending_.size();
      wire::Event event;
      event.kind = "text_delta";
      event.text_delta = pending_.substr(at, cut - at);
      // Only the final piece carries the token count, so the deltas of one flush add up to the
      // tokens gathered and none is counted twice.
      event.generated_tokens_delta = last ? pending_tokens_ : 0;
      service_.send(request_, std::move(event));
      // Appended after send returns, so text whose event was refused does not count as emitted.
      request_.emitted.append(pending_, at, cut - at);
      at = cut;
    }
    pending_.clear();
    pending_tokens_ = 0;
    last_flush_ = steady_seconds();
  }

  // Turns the end of generation into an outcome. After a cancel or a missed deadline the pending
  // text is dropped, and the receipt repeats just the text that was sent.
  Outcome complete(const std::vector<int>& tokens, const GenerationTiming& timing) {
    const int64_t count = static_cast<int64_t>(tokens.size());
    if (request_.cancelled.load()) {
      Outcome o = service_.cancelled_outcome(request_, service_.running_stage(request_), "cancelled while running",
                                             queue_ms_);
      o.completion_tokens = count;
      apply_timing(o, timing, request_.arrival);
      return o;
    }
    if (deadline_passed_) {
      return service_.failed_outcome(
          request_,
          failure("deadline-exceeded", service_.running_stage(request_), false, "the deadline passed while generating"),
          count, timing, queue_ms_);
    }
    // The stream may have held back text that could have begun a stop string. It has to be
    // released before the last flush so the events and the receipt carry the same text.
    pending_ += stream_.finish();
    flush();
    const LoadedModel& m = *request_.model;
    bool ended_on_end = count > 0 && m.is_end(tokens.back());
    Outcome o = service_.base_outcome(request_);
    o.status = "completed";
    // "length" remains only when the full allowance was used without a stop string or end token: 8
    // of 8 ordinary tokens give "length", 5 of 8 give "stop".
    o.finish_reason =
        (stream_.stopped() || ended_on_end || count < request_.start.objective.max_output_tokens) ? "stop" : "length";
    o.output_text = stream_.released();
    // Leaves out an end token that on_token did not count either: 6 tokens ending in one are
    // reported as 5 under match_mlx_eos.
    o.completion_tokens = count - ((m.config.match_mlx_eos && ended_on_end) ? 1 : 0);
    o.metrics.queue_ms = queue_ms_;
    apply_timing(o, timing, request_.arrival);
    return o;
  }

 private:
  Impl& service_;
  Request& request_;
  double queue_ms_;
  SamplingParams sampling_;
  TextStream stream_;
  std::string pending_;
  int64_t pending_tokens_ = 0;
  double last_flush_;
  bool deadline_passed_ = false;
};

// A request in the batched loop. It owns a model sequence while sequence is 0 or more; -1 means it
// has none yet or has ended, and step then drops it.
struct Service::Impl::Slot {
  RequestPtr request;
  std::unique_ptr<Generation> generation;
  int32_t sequence = -1;
  // Sampled tokens including an end token. The last one is the input of the next step, so the list
  // must not be empty when a slot joins a batch.
  std::vector<int> tokens;
  GenerationTiming timing;
  // The largest batch this request was stepped in, reported in its receipt.
  int64_t max_batch = 1;
};

// Loads the configured models in order on the calling thread, and a failure throws out of the
// constructor.
Service::Impl::Impl(ServiceOptions o, const ModelFactory& make_model, Service::WallClock wall_clock)
    : options(std::move(o)), clock(std::move(wall_clock)) {
  if (!clock) fail("nerrin: service: a clock is required");
  LoadOptions load = options.load_options();
  load.threads = options.pool_threads();
  for (const ServiceModel& config : options.models) {
    auto entry = std::make_unique<LoadedModel>();
    entry->config = config;
    entry->model = make_model(config, load);
    entry->tokenizer = std::make_unique<Tokenizer>(Tokenizer::load(config.directory + "/tokenizer.json"));
    entry->template_context.add_generation_prompt = true;
    entry->chat_template =
        std::make_unique<ChatTemplate>(load_chat_template(config.directory, &entry->template_context));
    if (config.enable_thinking) entry->template_context.extra_flags["enable_thinking"] = *config.enable_thinking;
    // The end token's text is read from the context after load_chat_template has had the chance to
    // fill it, so this cannot move above that call.
    if (config.match_mlx_eos && !entry->template_context.eos_token.empty()) {
      entry->eos_override = entry->tokenizer->token_to_id(entry->template_context.eos_token);
    }
    // The tower picks its own backend, whatever the service's backend says.
    if (config.accepts_rgb_images) {
      entry->vision = VisionEncoder::load(config.directory, "auto", 0);
      if (!entry->vision) fail("nerrin: service: the configured image model has no vision encoder");
    }
    // Each model gets a full set of max_sequences flags of its own, because sequences are numbered
    // per model.
    entry->busy.assign(static_cast<std::size_t>(options.max_sequences), false);
    models.push_back(std::move(entry));
  }
  // Started last, so the worker sees complete models, and no load error can unwind past a joinable
  // thread, which would terminate the process.
  worker = std::thread([this] { batched() ? work_batched() : work(); });
}

Service::Impl::~Impl() {
  std::deque<RequestPtr> queued;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    for (const RequestPtr& r : running) {
      r->shutting_down.store(true);
      r->cancelled.store(true);
    }
    // Taking the whole queue under the lock that sets stopping leaves the worker just its running
    // requests, and new starts are refused from then on.
    queued.swap(queue);
  }
  work_ready.notify_all();
  // The receipts go out after the lock is released, because forget takes it again.
  for (const RequestPtr& r : queued) {
    finish(*r, cancelled_outcome(*r, "not_started", "the service is shutting down", 0));
    forget(*r);
  }
  // The worker uses the members of this object, so it must have returned before they are
  // destroyed. The cancel flags above let it stop at the next token.
  if (worker.joinable()) worker.join();
}

// Malformed input, a wrong attachment or a duplicate id throws before the request is registered
// and gives no receipt. Conditions such as a full queue or an unknown model end in a rejected
// receipt through the sink.
void Service::Impl::start(std::string_view text, Sink sink, std::span<const std::uint8_t> rgb) {
  if (!sink) fail("nerrin: service: start needs an event sink");
  auto r = std::make_shared<Request>(wire::decode_start(text), std::move(sink));
  std::vector<wire::ImageDescriptor> described = r->start.images;
  // A single image descriptor takes the place of the list, so the code below handles both forms
  // alike.
  if (r->start.image) described.assign(1, *r->start.image);
  if (!described.empty()) {
    int64_t total = 0;
    for (const wire::ImageDescriptor& d : described) total += d.byte_length;
    // The sizes must add up exactly: images of 12 and 27 bytes need 39. That keeps the slices
    // taken below inside the attachment.
    if (static_cast<int64_t>(rgb.size()) != total) {
      throw Error("RGB attachment length does not match its descriptor");
    }
    r->has_image = true;
    std::size_t at = 0;
    for (const wire::ImageDescriptor& d : described) {
      const auto length = static_cast<std::size_t>(d.byte_length);
      // Copies the bytes, so the caller's buffer need not outlive this call.
      r->images.push_back(Image{d.width, d.height, std::vector<std::uint8_t>(rgb.begin() + at, rgb.begin() + at + length)});
      at += length;
    }
  } else if (!rgb.empty()) {
    throw Error("start does not describe an RGB attachment");
  }
  r->arrival = steady_seconds();
  {
    std::lock_guard lock(mutex);
    // Throws instead of sending a refusal, because a receipt with this id could be taken for the
    // end of the request already running.
    if (by_id.count(r->start.request_id) != 0) {
      throw Error("nerrin: request_id " + r->start.request_id + " is already in flight");
    }
    // Registered before admission, so a cancel can find the request at that stage; the worker then
    // sees the flag when it takes the request up.
    by_id[r->start.request_id] = r;
  }
  std::optional<Outcome> refusal;
  {
    // The place is taken in the same step as the check, so concurrent starts cannot overshoot the limit.
    std::lock_guard lock(mutex);
    // Free sequences count as places too: with 2 sequences, 1 running and a queue limit of 4, up
    // to 5 requests may be queued or in admission.
    std::size_t free = static_cast<std::size_t>(free_sequences());
    if (stopping || draining) {
      refusal = refused("service-draining", true, "the runtime is draining and admits no new requests");
    } else if (queue.size() + admitting >= free + static_cast<std::size_t>(options.queue_limit)) {
      refusal = refused("overloaded", true, "the request queue is full");
    } else {
      ++admitting;
    }
  }
  if (refusal) {
    finish(*r, *refusal);
    forget(*r);
    return;
  }
  try {
    // Rendering and tokenizing run without the lock, so other starts and the worker are not held
    // up. The place counted above stays reserved meanwhile.
    refusal = admit(*r);
  } catch (...) {
    settle_place(nullptr);
    throw;
  }
  if (refusal) {
    settle_place(nullptr);
    finish(*r, *refusal);
    forget(*r);
    return;
  }
  // Sent before the request is queued, so the worker cannot deliver text ahead of it.
  send(*r, wire::Event{.kind = "accepted"});
  std::optional<int64_t> ahead;
  {
    std::lock_guard lock(mutex);
    // The queue does not hold this request yet. With 3 waiting and 1 sequence free, 2 are ahead,
    // so position 3 and depth 4 are reported. A negative result means a sequence is free for it
    // and no queue state is sent.
    int64_t a = static_cast<int64_t>(queue.size()) - free_sequences();
    if (a >= 0) ahead = a;
  }
  if (ahead) {
    wire::Event q;
    q.kind = "queue_state";
    q.queue_position = *ahead + 1;
    q.queue_depth = *ahead + 2;
    send(*r, std::move(q));
  }
  // From here the worker may take the request and change it, so nothing after this touches it.
  settle_place(r);
  work_ready.notify_all();
}

// Runs on the caller's thread without the mutex, which works because the model list does not
// change after construction. Cheap identity and limit checks come before rendering and tokenizing.
std::optional<Outcome> Service::Impl::admit(Request& r) {
  const wire::Start& s = r.start;
  // With no revision configured, requests for any revision pass this check.
  if (!options.runtime_revision.empty() && options.runtime_revision != s.runtime_revision) {
    return refused("runtime-revision-mismatch", true, "this runtime is revision " + options.runtime_revision);
  }
  r.model = find(s.model.id, s.model.revision, s.model.artifact_digest, s.model.adapter_id);
  if (r.model == nullptr) {
    return refused("unsupported-model-revision", true,
                  "model " + s.model.id + " at revision " + s.model.revision + " is not installed in this runtime");
  }
  if (now_ms() >= s.deadline_unix_ms) {
    return refused("deadline-exceeded", false, "the deadline passed before admission");
  }
  if (r.has_image && !r.model->vision) {
    return refused("unsupported-image-input", true, "this model has no enabled image encoder");
  }
  // The resident weight limit is used if the request gives one, otherwise its whole memory limit.
  // Weights equal to the ceiling are accepted.
  int64_t ceiling = s.memory.max_resident_weight_bytes.value_or(s.memory.max_runtime_memory_bytes);
  int64_t weights = r.model->model->weight_bytes();
  if (weights > ceiling) {
    return refused("memory-limit", true,
                  "the model's " + std::to_string(weights) + " weight bytes exceed the request's memory ceiling");
  }
  try {
    std::vector<ChatMessage> messages;
    for (const wire::Message& m : s.messages) messages.push_back({m.role, m.content, false});
    // The images are tied to the first message, whichever role it has.
    if (r.has_image && !messages.empty()) {
      messages.front().has_image = true;
      messages.front().image_count = static_cast<int>(r.images.size());
    }
    std::string prompt = r.model->chat_template->render(messages, r.model->template_context);
    r.prompt = r.model->tokenizer->encode(prompt, false);
  } catch (const std::exception& e) {
    return refused("template-error", false, e.what());
  }
  int64_t limit = std::min<int64_t>(s.objective.context_tokens, r.model->model->max_context());
  // Each image's placeholder, in order, grows into as many image tokens as the tower makes of that image.
  int64_t extra = 0;
  std::vector<std::size_t> placeholders;
  std::vector<int32_t> counts;
  if (r.has_image) {
    const int32_t image_token = r.model->vision->image_token_id();
    // The k-th placeholder is paired with the k-th image below, so the numbers must be equal
    // before lengths are computed.
    if (std::count(r.prompt.begin(), r.prompt.end(), image_token) != static_cast<std::ptrdiff_t>(r.images.size())) {
      return refused("image-placeholder-count", false,
                     r.images.size() == 1 ? "the prompt must contain one image placeholder"
                                          : "the prompt must contain one image placeholder per image");
    }
    for (std::size_t k = 0; k < r.prompt.size(); ++k) {
      if (r.prompt[k] == image_token) placeholders.push_back(k);
    }
    for (const Image& image : r.images) {
      int32_t count = 0;
      try {
        count = r.model->vision->tokens_for(image.width, image.height);
      } catch (const std::exception& e) {
        return refused("image-geometry", true, e.what());
      }
      if (count <= 0) return refused("image-geometry", true, "nerrin: the image encoder returned no prompt tokens");
      counts.push_back(count);
      // The placeholder is itself one token, so an image of 64 tokens adds 63.
      extra += count - 1;
    }
  }
  // Computed before the prompt is widened, so an oversized one is refused without growing it. A
  // 20-token prompt with one 64-token image and 100 output tokens needs 183.
  int64_t needed = static_cast<int64_t>(r.prompt.size()) + extra + s.objective.max_output_tokens;
  if (r.prompt.empty() || needed > limit) {
    return refused("context-exceeded", false,
                  std::to_string(static_cast<int64_t>(r.prompt.size()) + extra) + " prompt tokens plus " +
                      std::to_string(s.objective.max_output_tokens) + " output tokens exceed the " +
                      std::to_string(limit) + "-token context");
  }
  if (extra > 0) {
    try {
      // From the last placeholder back, so the earlier ones keep their places.
      for (std::size_t k = placeholders.size(); k-- > 0;) {
        const std::size_t at = placeholders[k];
        // Repeats the image token in place. With placeholders at 2 and 5 and counts of 3 and 4,
        // three copies go in at 5 first, then two at 2.
        r.prompt.insert(r.prompt.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::size_t>(counts[k] - 1),
                        r.prompt[at]);
      }
    } catch (const std::exception& e) {
      return refused("overloaded", true, e.what());
    }
  }
  return std::nullopt;
}

// Must run on the worker after the model is reset and its sequence chosen, because the features
// are placed relative to the model's current position.
void Service::Impl::prepare_image(Request& r) {
  VisionEncoder& vision = *r.model->vision;
  std::vector<ImageFeatures> features;
  std::vector<std::pair<int32_t, int32_t>> grids;
  for (Image& image : r.images) {
    const std::pair<int32_t, int32_t> grid = vision.token_grid(image.width, image.height);
    features.push_back(vision.encode_features(image));
    // Frees the pixels as soon as they are encoded, so the images of a request can be encoded only
    // once.
    image.bytes = {};
    // A grid below 1 is left out. If one of three images has none, the counts differ (2 against 3)
    // and the check below drops the other two as well.
    if (grid.first >= 1) grids.push_back(grid);
  }
  // The grids go with every image or with none.
  if (grids.size() != features.size()) grids.clear();
  Model& model = *r.model->model;
  model.inject(place_images(r.prompt, model.position(), vision.image_token_id(), vision.text_hidden_size(), features,
                            grids));
}

void Service::Impl::control(std::string_view text) {
  wire::Control c = wire::decode_control(text);
  RequestPtr unqueued;
  {
    std::lock_guard lock(mutex);
    // A drain names no target, so it is handled before target_request_id is read.
    if (c.action == "drain") {
      draining = true;
      return;
    }
    auto it = by_id.find(*c.target_request_id);
    // An unknown or already finished request is ignored, so a cancel that arrives too late does
    // nothing.
    if (it == by_id.end()) return;
    it->second->cancelled.store(true);
    // A queued request is taken out and answered at once instead of waiting for the worker. A
    // running one stays and stops when the worker next checks its flag.
    auto q = std::find(queue.begin(), queue.end(), it->second);
    if (q != queue.end()) {
      unqueued = *q;
      queue.erase(q);
    }
  }
  if (unqueued) {
    // Sent after the lock is released, since forget takes it again. Removal from the queue means
    // the worker cannot finish the same request.
    finish(*unqueued, cancelled_outcome(*unqueued, "not_started", "cancelled before it started", 0));
    forget(*unqueued);
  }
}

// Checked when the worker takes a request and again after its images are encoded. A cancel is
// reported ahead of a passed deadline. The start time is passed in, so encoding does not count as
// queueing.
std::optional<Outcome> Service::Impl::refused_at_start(const Request& r, double now) const {
  double queue_ms = (now - r.arrival) * 1000;
  if (r.cancelled.load()) {
    return cancelled_outcome(r, "not_started",
                             r.shutting_down.load() ? "the service is shutting down" : "cancelled before it started",
                             queue_ms);
  }
  if (now_ms() >= r.start.deadline_unix_ms) {
    return failed_outcome(r, failure("deadline-exceeded", "not_started", false, "the deadline passed in the queue"), 0,
                          GenerationTiming{}, queue_ms);
  }
  return std::nullopt;
}

// Serves one request at a time. The loop ends only when the service is stopping and the queue is
// empty.
void Service::Impl::work() {
  for (;;) {
    RequestPtr r;
    {
      std::unique_lock lock(mutex);
      work_ready.wait(lock, [&] { return !queue.empty() || stopping; });
      if (queue.empty()) return;
      r = queue.front();
      queue.pop_front();
      // Leaves the queue and joins the running list under one lock, so wait_idle and the
      // destructor see it in one of the two.
      running.push_back(r);
    }
    const double now = steady_seconds();
    const double queue_ms = (now - r->arrival) * 1000;
    std::optional<Outcome> outcome = refused_at_start(*r, now);
    if (!outcome) {
      std::vector<int> tokens;
      GenerationTiming timing;
      std::unique_ptr<Generation> generation;
      try {
        // Built inside the try block, so an exception during setup still ends in a receipt.
        generation = std::make_unique<Generation>(*this, *r, now);
        Model& model = *r->model->model;
        model.reset();
        // Encoding takes a while; a cancel may arrive meanwhile.
        if (r->has_image) {
          prepare_image(*r);
          outcome = refused_at_start(*r, now);
        }
        if (!outcome) {
          model.generate(r->prompt, static_cast<int>(r->start.objective.max_output_tokens), generation->sampling(),
                         true, &timing, [&](int token) {
                           // Recorded before on_token, so a failure while sending text still
                           // counts this token.
                           tokens.push_back(token);
                           // Kept current so a failure still reports the pace so far.
                           timing.decode_seconds = timing.token_times.back() - timing.token_times.front();
                           // on_token goes first so it can handle the text of an end token before
                           // is_end stops the generation.
                           return generation->on_token(token) && !r->model->is_end(token);
                         });
          outcome = generation->complete(tokens, timing);
        }
      } catch (const std::exception& e) {
        outcome = engine_failure(*r, e.what(), tokens.size(), timing, queue_ms);
      } catch (...) {
        outcome = engine_failure(*r, "nerrin: unknown error", tokens.size(), timing, queue_ms);
      }
    }
    // The receipt goes out before release, so wait_idle does not return while it is still being
    // delivered.
    finish(*r, *outcome);
    release(r);
  }
}

// Sends the receipt, then frees the sequence for the next request. The sequence check matters for
// a slot that failed before it received one.
void Service::Impl::end(Slot& slot, Outcome outcome) {
  outcome.metrics.maximum_batch_size = slot.max_batch;
  finish(*slot.request, outcome);
  if (slot.sequence >= 0) slot.request->model->busy[static_cast<std::size_t>(slot.sequence)] = false;
  slot.sequence = -1;
  release(slot.request);
}

// Takes in one sampled token and ends the slot when it was the last. The caller must have added
// the token's time first, because front() needs an entry. The output limit is enforced here, as no
// generate call does so in this loop.
void Service::Impl::record(std::unique_ptr<Slot>& slot, int token, double time) {
  Slot& s = *slot;
  s.tokens.push_back(token);
  s.timing.decode_seconds = time - s.timing.token_times.front();
  bool more = s.generation->on_token(token);
  if (!more || s.request->model->is_end(token) ||
      static_cast<int64_t>(s.tokens.size()) >= s.request->start.objective.max_output_tokens) {
    end(s, s.generation->complete(s.tokens, s.timing));
  }
}

// Each round admits waiting requests, prefills them one by one and then advances the active slots
// by one token, so new requests join between steps.
void Service::Impl::work_batched() {
  std::vector<std::unique_ptr<Slot>> slots;
  for (;;) {
    std::vector<RequestPtr> starting;
    {
      std::unique_lock lock(mutex);
      // Waits only when there is nothing to step. While stopping it goes straight on, so slots
      // already active can reach their cancelled end.
      if (!stopping) work_ready.wait(lock, [&] { return stopping || !queue.empty() || !slots.empty(); });
      while (!queue.empty()) {
        const RequestPtr& head = queue.front();
        auto same_model = std::count_if(running.begin(), running.end(),
                                        [&](const RequestPtr& r) { return r->model == head->model; });
        // Requests leave in queue order: when the head's model has no room, later ones wait behind
        // it even if they want another model.
        if (same_model >= options.max_sequences) break;
        running.push_back(head);
        starting.push_back(head);
        queue.pop_front();
      }
      if (stopping && queue.empty() && slots.empty() && starting.empty()) return;
    }
    for (const RequestPtr& r : starting) {
      const double now = steady_seconds();
      if (std::optional<Outcome> refused = refused_at_start(*r, now)) {
        finish(*r, *refused);
        release(r);
        continue;
      }
      auto slot = std::make_unique<Slot>();
      slot->request = r;
      try {
        slot->generation = std::make_unique<Generation>(*this, *r, now);
        auto& busy = r->model->busy;
        // The cap above counts this request too, so at most max_sequences - 1 others hold a
        // sequence of this model and one is free.
        auto free = std::find(busy.begin(), busy.end(), false);
        if (free == busy.end()) fail("nerrin: service: no free sequence for a starting request");
        *free = true;
        slot->sequence = static_cast<int32_t>(free - busy.begin());
        Model& model = *r->model->model;
        // Selected before the reset, so reset and prefill act on this sequence and not on one
        // still generating for another request.
        model.select_sequence(slot->sequence);
        model.reset();
        if (r->has_image) {
          prepare_image(*r);
          if (std::optional<Outcome> late = refused_at_start(*r, now)) {
            end(*slot, std::move(*late));
            continue;
          }
        }
        const float* logits = model.prefill(r->prompt.data(), static_cast<int>(r->prompt.size()));
        int token = sample_token(logits, model.vocab_size(), slot->generation->sampling(), 0);
        double t = steady_seconds();
        // Measured from when the worker took the request, so it includes setup, image encoding and
        // prefill but not the wait in the queue.
        slot->timing.first_token_seconds = t - now;
        slot->timing.token_times.push_back(t);
        record(slot, token, t);
      } catch (const std::exception& e) {
        // The queue time is worked out again here because generation is still null if its
        // constructor threw.
        end(*slot, engine_failure(*r, e.what(), slot->tokens.size(), slot->timing, (now - r->arrival) * 1000));
      }
      // A slot that already ended, for example after a single token, has sequence -1 and does not
      // join the batch.
      if (slot->sequence >= 0) slots.push_back(std::move(slot));
    }
    step(slots);
  }
}

// Advances each active slot by one token, with one decode call per model, since slots of different
// models cannot share a batch.
void Service::Impl::step(std::vector<std::unique_ptr<Slot>>& slots) {
  std::vector<LoadedModel*> order;
  for (const auto& s : slots) {
    if (std::find(order.begin(), order.end(), s->request->model) == order.end()) order.push_back(s->request->model);
  }
  for (LoadedModel* m : order) {
    std::vector<std::unique_ptr<Slot>*> rows;
    std::vector<BatchStep> batch;
    for (auto& s : slots) {
      if (s->request->model != m || s->sequence < 0) continue;
      rows.push_back(&s);
      // The last token is the input still to be decoded, and the number of tokens so far tells the
      // sampler which one comes next.
      batch.push_back({s->sequence, s->tokens.back(), s->generation->sampling(), static_cast<int>(s->tokens.size())});
    }
    std::vector<int> next;
    try {
      next = m->model->decode_batch(batch);
    } catch (const std::exception& e) {
      // A failed batch ends the slots of this model alone; the loop then goes on to the other
      // models.
      for (auto* row : rows) {
        Slot& s = **row;
        end(s, engine_failure(*s.request, e.what(), s.tokens.size(), s.timing, s.generation->queue_ms()));
      }
      continue;
    }
    // One time serves the whole batch, since its tokens become available together.
    double t = steady_seconds();
    const int64_t b = static_cast<int64_t>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Slot& s = **rows[i];
      s.max_batch = std::max(s.max_batch, b);
      s.timing.token_times.push_back(t);
      try {
        // at() throws if fewer tokens than rows came back, which ends that one slot and not the
        // worker.
        record(*rows[i], next.at(i), t);
      } catch (const std::exception& e) {
        // record may already have ended the slot before the exception, and a second end would send
        // another receipt and release it twice.
        if (s.sequence >= 0) {
          end(s, engine_failure(*s.request, e.what(), s.tokens.size(), s.timing, s.generation->queue_ms()));
        }
      }
    }
  }
  // Removed after all models are stepped, because rows points into this vector and erasing earlier
  // would move the entries.
  slots.erase(std::remove_if(slots.begin(), slots.end(), [](const auto& s) { return s->sequence < 0; }), slots.end());
}

Service::Service(ServiceOptions options) : Service(std::move(options), machine_unix_ms) {}

Service::Service(ServiceOptions options, WallClock clock)
    : impl_(std::make_unique<Impl>(
          std::move(options),
          [](const ServiceModel& model, const LoadOptions& load) { return load_model(model.directory, load); },
          std::move(clock))) {}

#if TOLVANE_TESTING
Service::Service(ServiceOptions options, ModelFactory make_model)
    : impl_(std::make_unique<Impl>(std::move(options), make_model, machine_unix_ms)) {}
#endif
// Defined where Impl is complete, as unique_ptr needs to delete it.
Service::~Service() = default;

void Service::start(std::string_view start_json, Sink sink, std::span<const std::uint8_t> rgb) {
  impl_->start(start_json, std::move(sink), rgb);
}

void Service::control(std::string_view control_json) { impl_->control(control_json); }

// Tells a caller the size an image should be resized to and how many prompt tokens it will take,
// without queueing a request. Problems are thrown, as there is no sink here to receive a receipt.
Service::Geometry Service::image_geometry(std::string_view id, std::string_view revision,
                                          std::string_view artifact_digest, std::string_view adapter_id, int width,
                                          int height) const {
  if (width <= 0 || height <= 0) fail("nerrin: service: image dimensions must be positive");
  const LoadedModel* model = impl_->find(id, revision, artifact_digest, adapter_id);
  if (model == nullptr) fail("nerrin: service: the requested model identity is not installed");
  if (!model->vision) fail("nerrin: service: this model has no enabled image encoder");
  const auto [tw, th] = model->vision->target_size(width, height);
  // The largest pixel count whose RGB8 bytes fit the 16,777,215-byte attachment limit.
  constexpr int64_t kMaxPixels = 5'592'405;
  // Widened to 64 bits before multiplying, so large sides cannot overflow. 2048 by 2730 is
  // 5,591,040 pixels and fits; 2048 by 2731 is 5,593,088 and does not.
  if (tw <= 0 || th <= 0 || static_cast<int64_t>(tw) * th > kMaxPixels) {
    fail("nerrin: service: resized image exceeds the RGB attachment limit");
  }
  // Counted for the resized picture, not for the width and height passed in.
  const int32_t tokens = model->vision->tokens_for(tw, th);
  if (tokens <= 0) fail("nerrin: the image encoder returned no prompt tokens");
  return {tw, th, tokens};
}

void Service::wait_idle() {
  std::unique_lock lock(impl_->mutex);
  // by_id also covers requests in admission, which are in neither of the other two. Nothing here
  // keeps new requests from starting after the wait returns.
  impl_->idle.wait(lock, [&] { return impl_->queue.empty() && impl_->running.empty() && impl_->by_id.empty(); });
}

}  // namespace nerrin
