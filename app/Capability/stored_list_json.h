// The stored form of a StoredList: a JSON array with one object per entry.
// Apart from stored_list.h so that the lists' own headers need no JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/Capability/stored_list.h"
#include "platform/json/strict_json.h"

namespace tolvane {

template <class Entry, class ToJson>
StoredListPersistence::Bytes encodeJsonList(const std::vector<Entry>& entries, ToJson toJson) {
  json::Json list = json::Json::array();
  for (const auto& entry : entries) list.push_back(toJson(entry));
  const std::string text = json::dump(list);
  return StoredListPersistence::Bytes(text.begin(), text.end());
}

// `checkCount` sees the number of entries before any is decoded (and throws
// to refuse a list that long); `fromJson` decodes one entry's object.
template <class Entry, class FromJson, class CheckCount>
std::vector<Entry> decodeJsonList(const StoredListPersistence::Bytes& bytes, FromJson fromJson,
                                  CheckCount checkCount) {
  const json::Json list = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const json::Json& array = json::asArray(list, "");
  checkCount(array.size());
  std::vector<Entry> entries;
  entries.reserve(array.size());
  for (const auto& item : array) {
    json::asObject(item, "entry");
    entries.push_back(fromJson(item));
  }
  return entries;
}

template <class Entry, class FromJson>
std::vector<Entry> decodeJsonList(const StoredListPersistence::Bytes& bytes, FromJson fromJson) {
  return decodeJsonList<Entry>(bytes, fromJson, [](std::size_t) {});
}

}  // namespace tolvane
