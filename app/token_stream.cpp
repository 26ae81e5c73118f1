#include "app/token_stream.h"

#include <algorithm>

namespace tolvane {
namespace {

// Bound under its own type, so no other binding of a plain function can hide it.
struct TokenSinkBinding {
  TokenStream::Sink sink;
};

}  // namespace

exec::TaskContext TokenStream::bind(const exec::TaskContext& context, Sink sink) {
  return context.with(TokenSinkBinding{std::move(sink)});
}

const TokenStream::Sink* TokenStream::sink(const exec::TaskContext& context) {
  const TokenSinkBinding* binding = context.get<TokenSinkBinding>();
  return binding != nullptr && binding->sink ? &binding->sink : nullptr;
}

void TokenStream::emit(const exec::TaskContext& context, std::string_view text) {
  if (text.empty()) return;
  if (const Sink* bound = sink(context)) (*bound)(text);
}

void RetriedTextStream::take(std::string_view text) {
  std::string fresh;
  {
    std::lock_guard lock(mutex_);
    if (diverged_ || text.empty()) return;
    // The part that repeats what already went out must match it.
    const std::size_t overlap = std::min(text.size(), delivered_.size() - position_);
    if (std::string_view(delivered_).substr(position_, overlap) != text.substr(0, overlap)) {
      diverged_ = true;
      return;
    }
    position_ += overlap;
    fresh = std::string(text.substr(overlap));
    delivered_ += fresh;
    position_ += fresh.size();
  }
  // Outside the lock: the outer sink may take its time.
  if (!fresh.empty()) outer_(fresh);
}

void RetriedTextStream::restart() {
  std::lock_guard lock(mutex_);
  position_ = 0;
  diverged_ = false;
}

std::string RetriedTextStream::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

bool RetriedTextStream::diverged() const {
  std::lock_guard lock(mutex_);
  return diverged_;
}

std::shared_ptr<RetriedTextStream> RetriedTextStream::wrap(exec::TaskContext& context) {
  const TokenStream::Sink* outer = TokenStream::sink(context);
  if (outer == nullptr) return nullptr;
  auto stream = std::make_shared<RetriedTextStream>(*outer);
  context = TokenStream::bind(context, [stream](std::string_view text) { stream->take(text); });
  return stream;
}

}  // namespace tolvane
