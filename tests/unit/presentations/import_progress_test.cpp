/*
 * Checks a table of running imports, keyed by account and upload key: track() adds an entry, the
 * returned tracker's update() changes it, and the end of the tracker's scope removes it. Key
 * syntax and the limit on entries are covered as well.
 */
#include "presentations/import_progress.hpp"

#include <gtest/gtest.h>

namespace vesperon::presentations {
namespace {

TEST(ImportProgressTable, AnEntryLivesAsLongAsItsImportAndOnlyForItsOwner) {
  ImportProgressTable table;
  {
    const auto tracker = table.track(1, "upload-1");
    ASSERT_TRUE(table.get(1, "upload-1"));
    EXPECT_EQ(table.get(1, "upload-1")->phase, "saving");
    tracker.update({"rendering", 12, 60});
    const auto state = table.get(1, "upload-1");
    EXPECT_EQ(state->phase, "rendering");
    EXPECT_EQ(state->done, 12);
    EXPECT_EQ(state->total, 60);
    EXPECT_FALSE(table.get(2, "upload-1")) << "another account does not see it";
    // The second tracker has no entry of its own, so its update is dropped and the first import's
    // state stays.
    const auto duplicate = table.track(1, "upload-1");
    duplicate.update({"finishing", 0, 0});
    EXPECT_EQ(table.get(1, "upload-1")->phase, "rendering") << "a second import cannot take the key";
  }
  EXPECT_FALSE(table.get(1, "upload-1"));
}

TEST(ImportProgressTable, KeysFollowTheRuleAndTheTableIsBounded) {
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {{"a", true}, {"Abc_09-z", true}, {"", false}, {std::string(64, 'k'), true}, {std::string(65, 'k'), false},
               {"a b", false}, {"../x", false}, {"ü", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_import_key(c.key), c.valid) << c.key;

  ImportProgressTable table;
  // The vector keeps the trackers alive, since one destroyed at the end of its loop pass would
  // give its place back.
  std::vector<ImportProgressTable::Tracker> trackers;
  for (std::size_t i = 0; i < MAX_TRACKED_IMPORTS; ++i) trackers.push_back(table.track(1, "k" + std::to_string(i)));
  const auto over = table.track(1, "one-too-many");
  EXPECT_FALSE(table.get(1, "one-too-many"));
  EXPECT_TRUE(table.get(1, "k0"));
}

}  // namespace
}  // namespace vesperon::presentations
