#pragma once

// Shared by the service tests: a sink that keeps every document of one
// request, and the chat files a served model directory needs.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/service/service.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/text/tokenizer_test_support.h"
#include "engine/wire/reader.h"
#include "engine/wire/stream_validator.h"

namespace nerrin::service_test {

struct Collected {
  std::mutex mutex;
  std::vector<std::string> documents;

  Service::Sink sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      documents.push_back(text);
    };
  }
  // The last document, read as a receipt.
  wire::Receipt receipt() {
    std::lock_guard lock(mutex);
    return wire::decode_receipt(documents.back());
  }
  // The receipt, after checking the whole stream of request `id` against the wire rules.
  wire::Receipt checked_receipt(const std::string& id) {
    std::lock_guard lock(mutex);
    wire::StreamValidator stream(id);
    for (std::size_t i = 0; i + 1 < documents.size(); ++i) stream.accept(wire::decode_event(documents[i]));
    wire::Receipt r = wire::decode_receipt(documents.back());
    stream.accept(r);
    return r;
  }
};

// Waits (up to 60 s) until the request's receipt has arrived.
inline bool wait_for_receipt(Collected& got) {
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard lock(got.mutex);
      if (!got.documents.empty() && got.documents.back().find(R"("message_type":"receipt")") != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A byte-level tokenizer (token id = byte value) and a template that joins
// the message contents.
inline void write_chat_files(const std::string& dir) {
  testing::TinyModelDirectory files(dir);
  files.set_file("tokenizer.json", tokenizer_test::byte_level_bpe_json(0));
  files.set_file("chat_template.jinja", "{% for m in messages %}{{ m.content }}{% endfor %}");
  files.write();
}

// A tiny decoder whose vocabulary covers the byte-level tokenizer, with the
// chat files: enough for the request service to run a request.
inline void write_served_model(const std::string& dir) {
  testing::TinyDecoderSpec spec;
  spec.vocab_size = 320;
  testing::write_tiny_decoder(dir, spec);
  write_chat_files(dir);
}

}  // namespace nerrin::service_test
