/*
 * Pins how the service configuration is read, which errors it raises and how a request is matched
 * to a model. Documents are assembled as JSON text around one minimal model entry and go through
 * the real parser, so the expected messages cover the JSON and tuning layers as well. Thread
 * expectations are computed from the CPU count of the machine running the tests.
 */
#include "engine/service/service_options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/core/cpu_count.h"
#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

using testing::error_of;

// Holds just the four required members, so the optional ones show their defaults.
const char* kModel = R"({"id":"m","revision":"r","artifact_digest":"d","directory":"/models/m"})";

// `rest` is spliced in straight after the models array, so it must be empty or begin with a comma.
ServiceOptions read(const std::string& rest, const std::string& models = std::string("[") + kModel + "]") {
  return ServiceOptions::from_json(Json::parse("{\"models\":" + models + rest + "}"));
}

TEST(ServiceOptionsTest, DefaultsAndOverrides) {
  ServiceOptions o = read("");
  EXPECT_EQ(o.backend, "auto");
  EXPECT_EQ(o.max_context, 4096);
  EXPECT_EQ(o.queue_limit, 8);
  EXPECT_EQ(o.max_sequences, 1);
  EXPECT_FALSE(o.decode_int8);
  EXPECT_FALSE(o.load_options().decode_int8);
  EXPECT_EQ(o.text_flush_ms, 50);
  EXPECT_EQ(o.tuning.inflight_steps, 2);
  EXPECT_EQ(o.models[0].directory, "/models/m");
  EXPECT_FALSE(o.models[0].enable_thinking.has_value());

  // The unknown top-level member "other" is ignored, unlike an unknown tuning member, which
  // throws.
  o = read(R"(,"backend":"cpu","max_context":8192,"kv_cache":"f16","queue_limit":0,"max_sequences":4,"decode_int8":true,)"
           R"("text_flush_ms":10,"runtime_revision":"abc","tuning":{"decode_max_blocks":32},"other":1)");
  EXPECT_EQ(o.backend, "cpu");
  EXPECT_EQ(o.max_context, 8192);
  EXPECT_EQ(o.kv_cache, "f16");
  EXPECT_EQ(o.queue_limit, 0);
  EXPECT_EQ(o.max_sequences, 4);
  EXPECT_EQ(o.text_flush_ms, 10);
  EXPECT_EQ(o.runtime_revision, "abc");
  EXPECT_EQ(o.tuning.decode_max_blocks, 32);
  LoadOptions load = o.load_options();
  EXPECT_EQ(load.backend, "cpu");
  EXPECT_EQ(load.max_sequences, 4);
  EXPECT_EQ(load.kv_cache, "f16");
  EXPECT_TRUE(load.decode_int8);
  // No configuration member sets this, so it shows that load_options() leaves LoadOptions' own
  // default in place.
  EXPECT_EQ(load.prefill_chunk, 512);
  EXPECT_EQ(load.threads, 0);
  EXPECT_EQ(load.tuning.decode_max_blocks, 32);

  // Wrong kinds keep the defaults: the string "9" leaves the limit at 8, and the number 1 does not
  // count as true.
  EXPECT_EQ(read(R"(,"queue_limit":"9")").queue_limit, 8);
  EXPECT_FALSE(read(R"(,"decode_int8":1)").decode_int8);
  // The numeric adapter_id reads as empty instead of failing, which makes the entry accept any
  // adapter.
  ServiceModel m = read("", R"([{"id":"m","revision":"r","artifact_digest":"d","directory":"x","adapter_id":7,)"
                            R"("enable_thinking":false,"match_mlx_eos":true,"accepts_rgb_images":true}])")
                       .models[0];
  EXPECT_EQ(m.adapter_id, "");
  // Comparing the optional itself with false fails if it is empty, so this tells an explicit false
  // from an absent member.
  EXPECT_EQ(m.enable_thinking, false);
  EXPECT_TRUE(m.match_mlx_eos);
  EXPECT_TRUE(m.accepts_rgb_images);
}

TEST(ServiceOptionsTest, PoolThreadsLeaveOneCpuByDefaultAndAreCapped) {
  const auto cpus = static_cast<int32_t>(available_cpu_count());
  struct Case {
    std::string text;
    int32_t configured, pool;
  };
  // The inner max covers a machine with one CPU, where leaving one free would give zero threads.
  // The quoted "4" is the wrong kind and behaves like an absent setting.
  const Case cases[] = {
      {"", 0, std::max(cpus - 1, 1)},
      {R"(,"threads":0)", 0, std::max(cpus - 1, 1)},
      {R"(,"threads":1)", 1, 1},
      {R"(,"threads":1000)", 1000, cpus},
      {R"(,"threads":"4")", 0, std::max(cpus - 1, 1)},
  };
  for (const Case& c : cases) {
    const ServiceOptions o = read(c.text);
    EXPECT_EQ(o.threads, c.configured) << c.text;
    // The load record carries the configured number uncapped, so 1000 stays 1000 here while
    // pool_threads() lowers it to the CPU count.
    EXPECT_EQ(o.load_options().threads, c.configured) << c.text;
    EXPECT_EQ(o.pool_threads(), c.pool) << c.text;
  }
}

TEST(ServiceOptionsTest, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The closing brace is left off so that each case can append one bad member and close the object
  // itself.
  const std::string one = std::string("{\"models\":[") + kModel + "]";
  // The case with an empty model list also has two bad limits, which fixes the order of the
  // checks: the model list is reported first.
  const Case cases[] = {
      {"[]", "nerrin: service config must be an object"},
      {"{}", "nerrin: json: missing key 'models'"},
      {"{\"models\":{}}", "nerrin: json: expected array"},
      {"{\"models\":[],\"queue_limit\":-1,\"max_sequences\":0}", "nerrin: service config lists no models"},
      {"{\"models\":[1]}", "nerrin: json: missing key 'id'"},
      {"{\"models\":[{\"id\":\"m\",\"revision\":\"r\",\"artifact_digest\":\"d\"}]}",
       "nerrin: json: missing key 'directory'"},
      {"{\"models\":[{\"id\":1,\"revision\":\"r\",\"artifact_digest\":\"d\",\"directory\":\"x\"}]}",
       "nerrin: json: expected string"},
      {one + ",\"queue_limit\":-1}", "nerrin: service config has a negative limit"},
      {one + ",\"text_flush_ms\":-5}", "nerrin: service config has a negative limit"},
      {one + ",\"max_sequences\":0}", "nerrin: service config max_sequences must be at least 1"},
      {one + ",\"queue_limit\":2.5}", "nerrin: json: expected integer"},
      {one + ",\"tuning\":{\"inflight_steps\":9}}", "nerrin: tuning: inflight_steps must be in [1, 8]"},
      {one + ",\"tuning\":{\"Inflight_steps\":2}}", "nerrin: tuning: unknown field Inflight_steps"},
      {one + ",\"tuning\":[]}", "nerrin: tuning must be an object"},
      {one + ",\"threads\":-1}", "nerrin: service config has a negative limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { ServiceOptions::from_json(Json::parse(c.text)); }), c.message) << c.text;
  }
}

TEST(FindModelTest, AdapterRulesAndConfigurationOrder) {
  std::vector<ServiceModel> models(3);
  // The entries share one identity and differ in adapter, so the index returned shows which rule
  // chose.
  models[0] = {"m", "r", "d", "a1", "/first"};
  models[1] = {"m", "r", "d", "", "/second"};
  models[2] = {"m", "r", "d", "", "/third"};
  EXPECT_EQ(find_model(models, "m", "r", "d", "a1"), 0);
  // "a2" fails against the named adapter of entry 0 and falls to entry 1; entry 2 would match too,
  // but the first match wins.
  EXPECT_EQ(find_model(models, "m", "r", "d", "a2"), 1);
  EXPECT_EQ(find_model(models, "m", "r", "d", ""), 1);
  EXPECT_EQ(find_model(models, "m", "r2", "d", ""), -1);
  std::vector<ServiceModel> adapter_only = {models[0]};
  // An empty adapter in the request is no wildcard: it does not match an entry that names one.
  EXPECT_EQ(find_model(adapter_only, "m", "r", "d", ""), -1);
  EXPECT_EQ(find_model(adapter_only, "m", "r", "d", "a2"), -1);
}

}  // namespace
}  // namespace nerrin
