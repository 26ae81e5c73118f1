#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace nerrin {

// The text of each token id. Held as a list indexed by id while the ids are
// dense (as in every real vocabulary), and as a map once they are sparse, so
// that one large id in a file costs one entry instead of memory for every id
// below it.
class TokenTexts {
 public:
  // Starts empty, sized for ids up to largest among count ids.
  void reset(std::int32_t largest, std::size_t count);
  // The text of id, or null when it has none (out of range or a hole).
  const std::string* find(std::int32_t id) const;
  void set(std::int32_t id, const std::string& text);
  // Sets the text only when id has none yet.
  void set_if_absent(std::int32_t id, const std::string& text);

 private:
  std::string* slot(std::int32_t id);

  bool sparse_ = false;
  std::vector<std::string> dense_;
  std::unordered_map<std::int32_t, std::string> sparse_texts_;
};

}  // namespace nerrin
