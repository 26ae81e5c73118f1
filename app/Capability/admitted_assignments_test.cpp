#include "app/Capability/admitted_assignments.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/strict_json.h"

namespace tolvane {
namespace admitted_assignments_test {

using Bytes = AdmittedAssignments::Bytes;
using Entry = AdmittedAssignments::Entry;

struct Store {
  std::optional<Bytes> stored;
  bool failSaves = false;
  AdmittedAssignments::Persistence persistence() {
    return {[this] { return stored; },
            [this](const Bytes& bytes) {
              if (failSaves) throw std::runtime_error("disk full");
              stored = bytes;
            },
            [this] { stored.reset(); }};
  }
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(AdmittedAssignmentsTest, EveryChangeIsStoredFirstAndSurvivesAReopen) {
  Store store;
  {
    AdmittedAssignments list(store.persistence());
    list.add({"t-1", 3, 1});
    list.add({"t-2", 0, std::nullopt});
    list.add({"t-1", 4, 1});  // a new generation replaces the old
    store.failSaves = true;
    EXPECT_THROW(list.remove("t-2", std::nullopt), std::runtime_error);
    EXPECT_EQ(list.entries().size(), 2u) << "memory never runs ahead of the file";
    store.failSaves = false;
    list.remove("t-1", 3);  // another generation: kept
  }
  AdmittedAssignments reopened(store.persistence());
  EXPECT_EQ(reopened.entries(), (std::vector<Entry>{{"t-2", 0, std::nullopt}, {"t-1", 4, 1}}));
  reopened.remove("t-1", std::nullopt);
  reopened.purge();
  EXPECT_FALSE(store.stored);
  EXPECT_TRUE(reopened.entries().empty());
}

TEST(AdmittedAssignmentsTest, BadEntriesAndBadListsAreRefused) {
  Store store;
  AdmittedAssignments list(store.persistence());
  EXPECT_THROW(list.add({"", 1, 1}), TerminalDeliveryOutbox::Failure);
  EXPECT_THROW(list.add({"t", -1, 1}), TerminalDeliveryOutbox::Failure);
  for (std::size_t i = 0; i < AdmittedAssignments::kMaximumEntries; ++i) list.add({"t-" + std::to_string(i), 1, 1});
  EXPECT_THROW(list.add({"one-more", 1, 1}), TerminalDeliveryOutbox::Failure);

  for (const char* stored : {R"({"taskId":"t"})", R"([{"taskId":"","generation":1}])",
                             R"([{"taskId":"t","generation":-2}])", R"([{"taskId":"t","generation":1.5}])", "garbage"}) {
    Store bad;
    bad.stored = text(stored);
    EXPECT_ANY_THROW(AdmittedAssignments(bad.persistence())) << stored;
  }
}

// The stored form stays readable across versions: a file written before is
// read the same, and the same list is written the same.
TEST(AdmittedAssignmentsTest, TheStoredFormIsKeptByteForByte) {
  const std::string stored = R"([{"taskId":"t-1","generation":3,"terminalDeliveryVersion":1},{"taskId":"t-2","generation":0}])";
  const std::vector<Entry> entries{{"t-1", 3, 1}, {"t-2", 0, std::nullopt}};
  EXPECT_EQ(AdmittedAssignments::decode(text(stored)), entries);
  EXPECT_EQ(AdmittedAssignments::encode(entries), text(stored));
}

}  // namespace admitted_assignments_test
}  // namespace tolvane
