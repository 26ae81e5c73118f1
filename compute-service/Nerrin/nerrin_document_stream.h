#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane::compute {

// Documents from the engine's threads to the one reader. Bounded: when full
// the oldest document is dropped (the reader then sees a sequence gap or no
// receipt). Pushing never blocks the engine.
class NerrinDocumentStream {
 public:
  explicit NerrinDocumentStream(std::size_t capacity) : capacity_(capacity) {}

  void push(std::string document);
  // No more documents will be read; later pushes are dropped.
  void finish();

  enum class Pop { document, finished, timedOut };
  // Waits at most `wait` for the next document.
  Pop pop(std::string& out, std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> documents_;
  std::size_t capacity_;
  bool finished_ = false;
};

}  // namespace tolvane::compute
