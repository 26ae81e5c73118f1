#include "engine/text/token_texts.h"

namespace nerrin {

namespace {

// Dense while the list would be at most this many times the ids it holds
// (plus a little), so holes never cost more than a small factor.
constexpr std::size_t kDenseFactor = 2;
constexpr std::size_t kDenseSlack = 4096;

}  // namespace

void TokenTexts::reset(std::int32_t largest, std::size_t count) {
  dense_.clear();
  sparse_texts_.clear();
  const std::size_t length = static_cast<std::size_t>(largest) + 1;
  sparse_ = length > count * kDenseFactor + kDenseSlack;
  if (sparse_) {
    sparse_texts_.reserve(count);
  } else {
    dense_.resize(length);
  }
}

const std::string* TokenTexts::find(std::int32_t id) const {
  if (id < 0) return nullptr;
  if (sparse_) {
    const auto it = sparse_texts_.find(id);
    return it == sparse_texts_.end() || it->second.empty() ? nullptr : &it->second;
  }
  const auto index = static_cast<std::size_t>(id);
  return index >= dense_.size() || dense_[index].empty() ? nullptr : &dense_[index];
}

std::string* TokenTexts::slot(std::int32_t id) {
  if (sparse_) return &sparse_texts_[id];
  const auto index = static_cast<std::size_t>(id);
  if (index >= dense_.size()) {
    // Added tokens follow the vocabulary one id at a time; a far id turns the table sparse.
    if (index + 1 > (dense_.size() + 1) * kDenseFactor + kDenseSlack) {
      sparse_texts_.reserve(dense_.size() + 1);
      for (std::size_t i = 0; i < dense_.size(); ++i) {
        if (!dense_[i].empty()) sparse_texts_.emplace(static_cast<std::int32_t>(i), std::move(dense_[i]));
      }
      dense_.clear();
      dense_.shrink_to_fit();
      sparse_ = true;
      return &sparse_texts_[id];
    }
    dense_.resize(index + 1);
  }
  return &dense_[index];
}

void TokenTexts::set(std::int32_t id, const std::string& text) { *slot(id) = text; }

void TokenTexts::set_if_absent(std::int32_t id, const std::string& text) {
  std::string* target = slot(id);
  if (target->empty()) *target = text;
}

}  // namespace nerrin
