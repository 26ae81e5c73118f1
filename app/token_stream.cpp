#include "app/token_stream.h"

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

}  // namespace tolvane
