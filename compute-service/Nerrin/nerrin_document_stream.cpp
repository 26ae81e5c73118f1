/*
 * Queues documents under one mutex for the reader, which sleeps on a condition variable until a
 * document arrives, the end is marked or its wait runs out.
 */
#include "compute-service/Nerrin/nerrin_document_stream.h"

namespace tolvane::compute {

void NerrinDocumentStream::push(std::string document) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // With capacity 0 the size test below would match an empty deque, and pop_front on that is
    // undefined.
    if (capacity_ == 0) return;
    if (documents_.size() == capacity_) documents_.pop_front();
    documents_.push_back(std::move(document));
  }
  ready_.notify_one();
}

void NerrinDocumentStream::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
}

NerrinDocumentStream::Pop NerrinDocumentStream::pop(std::string& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, wait, [&] { return !documents_.empty() || finished_; })) return Pop::timedOut;
  // Documents already buffered before the end are still read.
  if (documents_.empty()) return Pop::finished;
  out = std::move(documents_.front());
  documents_.pop_front();
  return Pop::document;
}

}  // namespace tolvane::compute
