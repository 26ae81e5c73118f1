// A stand-in libnerrin for the bridge tests: its behaviour is scripted through
// the fake_nerrin_* functions, which the test reaches by opening the same file
// (the loader shares one copy per file). Build variants drop or change the
// interface functions to exercise the binding checks.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifndef FAKE_ABI
// A build variant may define another number to present a different interface version.
#define FAKE_ABI 2
#endif

namespace {

// One global script serves the whole library copy, so settings and recordings last from one test
// to the next until the reset.
struct Script {
  std::vector<std::string> documents;
  // The result code and the returned service are set separately, so a test can pair a failure code
  // with a live service, or success with none.
  int createResult = 0;
  bool createReturnsService = true;
  int startResult = 0;
  int geometryResult = 0;
  std::int32_t width = 2, height = 1, tokens = 1;
  std::string config, start, log;
  std::vector<std::uint8_t> rgb;
} script;

// Only its address is used, as a non-null service handle; nothing reads the value.
int serviceToken;

// Finds the value by plain text search, so it needs compact JSON with no space after the colon and
// no escapes in the path. The 13 skipped characters are the key, its quotes, the colon and the
// opening quote: "directory":"/tmp/m" gives /tmp/m.
[[maybe_unused]] std::string directoryOf(const std::string& config) {  // only the variant with free uses it
  auto at = config.find("\"directory\":\"");
  if (at == std::string::npos) return {};
  at += 13;
  return config.substr(at, config.find('"', at) - at);
}

// Same search as directoryOf, with a key one character longer, hence 14.
std::string requestIdOf(const std::string& start) {
  auto at = start.find("\"request_id\":\"");
  if (at == std::string::npos) return {};
  at += 14;
  return start.substr(at, start.find('"', at) - at);
}

using Sink = void (*)(void*, const char*, std::size_t);

// Calls the sink on the caller's own thread, so every scripted document has arrived before the
// start function returns. The pointer handed over is good only during the call, so the sink must
// copy.
void deliver(const std::string& start, Sink sink, void* ctx) {
  const std::string id = requestIdOf(start);
  // Taken by value: the placeholder is replaced in a copy and the script keeps its template.
  for (std::string doc : script.documents) {
    if (doc == "@END@") {  // the engine's "no document" call
      sink(ctx, nullptr, 0);
      // Goes on with the documents after the marker, so a test can script late ones that follow
      // the end.
      continue;
    }
    // Resumes behind the inserted id, so the replacement text is not searched again.
    for (auto at = doc.find("@ID@"); at != std::string::npos; at = doc.find("@ID@", at + id.size())) {
      doc.replace(at, 4, id);
    }
    sink(ctx, doc.c_str(), doc.size());
  }
}

}  // namespace

extern "C" {

// Clears the recordings along with the settings. Pointers handed out earlier by the getters must
// not be used afterwards.
__attribute__((visibility("default"))) void fake_nerrin_reset() { script = Script{}; }
__attribute__((visibility("default"))) void fake_nerrin_add_document(const char* doc) {
  script.documents.emplace_back(doc);
}
__attribute__((visibility("default"))) void fake_nerrin_results(int create, int createReturnsService, int start) {
  script.createResult = create;
  script.createReturnsService = createReturnsService != 0;
  script.startResult = start;
}
__attribute__((visibility("default"))) void fake_nerrin_geometry(int result, std::int32_t w, std::int32_t h,
                                                                  std::int32_t tokens) {
  script.geometryResult = result;
  script.width = w;
  script.height = h;
  script.tokens = tokens;
}
// The pointer is into the live string and holds only until the next create or reset.
__attribute__((visibility("default"))) const char* fake_nerrin_config() { return script.config.c_str(); }
__attribute__((visibility("default"))) const char* fake_nerrin_start() { return script.start.c_str(); }
__attribute__((visibility("default"))) const char* fake_nerrin_log() { return script.log.c_str(); }
// Hands out the recorded pixels without copying; they stay valid until the next image start or
// reset.
__attribute__((visibility("default"))) std::size_t fake_nerrin_rgb(const std::uint8_t** out) {
  *out = script.rgb.data();
  return script.rgb.size();
}

__attribute__((visibility("default"))) std::int32_t nerrin_abi_version() { return FAKE_ABI; }

#ifndef FAKE_NO_POLICY
__attribute__((visibility("default"))) std::int32_t nerrin_service_mlx_policy_version() { return 1; }
#endif

__attribute__((visibility("default"))) int nerrin_service_create(const char* json, std::size_t len, void** out) {
  script.config.assign(json, len);
  script.log += "create;";
  // Otherwise out is left untouched, so the caller sees whatever it had put there beforehand.
  if (script.createReturnsService) *out = &serviceToken;
  return script.createResult;
}

__attribute__((visibility("default"))) int nerrin_service_start(void*, const char* json, std::size_t len, Sink sink,
                                                                 void* ctx) {
  script.start.assign(json, len);
  script.log += "start;";
  // The request is recorded before this return, so a test can read it even when the start is
  // refused. A refused start delivers no documents.
  if (script.startResult != 0) return script.startResult;
  deliver(script.start, sink, ctx);
  return 0;
}

#ifndef FAKE_NO_IMAGE
__attribute__((visibility("default"))) int nerrin_service_start_rgb(void*, const char* json, std::size_t len,
                                                                     const std::uint8_t* rgb, std::size_t rgbLen,
                                                                     Sink sink, void* ctx) {
  script.start.assign(json, len);
  // Copies the pixels, so the test can compare them after the caller's buffer is gone.
  script.rgb.assign(rgb, rgb + rgbLen);
  script.log += "start_rgb;";
  if (script.startResult != 0) return script.startResult;
  deliver(script.start, sink, ctx);
  return 0;
}

__attribute__((visibility("default"))) int nerrin_service_image_geometry(void*, const char*, const char*, const char*,
                                                                          const char*, std::int32_t, std::int32_t,
                                                                          std::int32_t* w, std::int32_t* h,
                                                                          std::int32_t* tokens) {
  script.log += "geometry;";
  // On failure the three outputs stay unwritten.
  if (script.geometryResult != 0) return script.geometryResult;
  *w = script.width;
  *h = script.height;
  *tokens = script.tokens;
  return 0;
}
#endif

#ifndef FAKE_NO_FREE
// Records whether the model directory still existed when the service went.
__attribute__((visibility("default"))) void nerrin_service_free(void*) {
  struct stat st {};
  // The path comes from the config recorded at creation. A bridge that removed the directory
  // before freeing the service would log "gone".
  script.log += ::stat(directoryOf(script.config).c_str(), &st) == 0 ? "free(directory present);" : "free(directory gone);";
}
#endif

}  // extern "C"
