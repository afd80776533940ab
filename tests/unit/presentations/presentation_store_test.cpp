/*
 * Builds deck folders by hand and checks what the store functions make of them: which decks are
 * listed, found, served, hidden, deleted or swept away. State lives in the files, so a change made
 * by one call is seen by the next through the disk. Several tests repeat a request under another
 * account number and expect nothing back.
 */
#include "presentations/presentation_store.hpp"

#include "presentations_fixture.hpp"

namespace vesperon::testing {
namespace {
namespace pres = presentations;

// Keeps the order of the records, so the listing tests check sorting as well as selection.
std::vector<std::string> ids(const std::vector<pres::PresentationRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.id());
  return out;
}

TEST_F(PresentationsTest, ListingShowsTheOwnersVisibleDecksMostRecentlyUpdatedFirst) {
  make_deck("older", 1, "2026-01-01T09:00:00");
  make_deck("newer", 1, "2026-03-01T09:00:00");
  // An empty date sorts below every timestamp, which puts this deck last instead of dropping it.
  make_deck("undated", 1, "");
  make_deck("other", 2, "2026-05-01T09:00:00");
  make_deck("hidden", 1, "2026-06-01T09:00:00", {{"library_hidden", true}});
  // Account 0 is treated like any other number: its deck is listed for 0 and not for 1 or 2.
  make_deck("ownerless", 0, "2026-04-01T09:00:00");
  // Folders that are not decks: an import in progress (metadata already written), broken and id-less
  // metadata, a plain file.
  make_deck("vesperon-presentation-abcd", 1, "2026-07-01T09:00:00");
  util::atomic_write(decks() / "broken" / "metadata.json", "{not json");
  util::write_store_json(decks() / "noid" / "metadata.json", Json{{"user_id", 1}, {"id", ""}});
  util::atomic_write(decks() / "loose.txt", "x");

  // The hidden deck and the import folder carry the latest dates of this account, so either would
  // head the list if it were let through.
  EXPECT_EQ(ids(pres::list_presentations(1)), (std::vector<std::string>{"newer", "older", "undated"}));
  EXPECT_EQ(ids(pres::list_presentations(2)), (std::vector<std::string>{"other"}));
  EXPECT_EQ(ids(pres::list_presentations(0)), (std::vector<std::string>{"ownerless"}));
}

TEST_F(PresentationsTest, IdsFromOutsideMustNameADirectSubFolder) {
  make_deck("deck1", 1, "2026-01-01T09:00:00");
  // Puts a record with a matching owner in the library folder, so an id that led there would find
  // a deck instead of failing for lack of a file.
  util::write_store_json(library() / "metadata.json", Json{{"id", "root"}, {"user_id", 1}});
  struct Case {
    const char* id;
    bool found;
  } cases[] = {{"deck1", true}, {"", false}, {".", false}, {"..", false}, {"deck1/", false}, {"../presentations/deck1", false},
               {"..\\deck1", false}, {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Validity concerns the form of the id only: "missing" is well formed although no such deck
    // exists.
    EXPECT_EQ(pres::is_valid_presentation_id(c.id), std::string(c.id) == "deck1" || std::string(c.id) == "missing");
    EXPECT_EQ(pres::get_presentation(1, c.id).has_value(), c.found);
  }
  EXPECT_FALSE(pres::get_presentation(2, "deck1")) << "another account's deck is not found";
}

TEST_F(PresentationsTest, FileLookupGivesOnlyExistingFilesInsideTheKindsFolder) {
  const fs::path folder = make_deck("deck1", 1, "2026-01-01T09:00:00");
  util::atomic_write(decks() / "secret.png", "outside");
  // The link's own name is harmless, so only resolving it shows that the target lies outside the
  // slides folder.
  fs::create_symlink(decks() / "secret.png", folder / "slides" / "link.png");
  fs::create_directories(folder / "slides" / "sub");
  struct Case {
    const char* kind;
    const char* name;
    const char* expected;  // relative to the deck folder, or nullptr
  } cases[] = {
      {"slides", "slide-0001.png", "slides/slide-0001.png"},
      {"thumbnails", "slide-0001.jpg", "thumbnails/slide-0001.jpg"},
      {"slides", "../metadata.json", nullptr},          // no such file inside "slides"
      {"slides", "../../deck1/slides/slide-0001.png", "slides/slide-0001.png"},  // only the last part counts
      {"slides", "..\\metadata.json", nullptr},
      {"slides", "..", nullptr},
      {"slides", "sub", nullptr},                       // a folder, not a file
      {"slides", "link.png", nullptr},                  // resolves outside the folder
      {"source", "slide-0001.png", nullptr},            // not a kind
      {"slides", "slide-0002.png", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.name);
    const auto found = pres::presentation_file(1, "deck1", c.kind, c.name);
    if (c.expected) {
      ASSERT_TRUE(found);
      EXPECT_TRUE(util::same_path(*found, folder / c.expected));
    } else {
      EXPECT_FALSE(found);
    }
  }
  // A file named like the request inside the kind's folder is the one served.
  util::atomic_write(folder / "slides" / "metadata.json", "{}");
  // The same request found nothing in the table above, when slides held no metadata.json. Now the
  // copy in slides is returned and not the deck's own metadata.
  EXPECT_TRUE(util::same_path(pres::presentation_file(1, "deck1", "slides", "../metadata.json").value(),
                              folder / "slides" / "metadata.json"));
  EXPECT_FALSE(pres::presentation_file(2, "deck1", "slides", "slide-0001.png"));
}

TEST_F(PresentationsTest, HiddenDecksKeepTheirFilesAndDeletedOnesLoseTheirFolder) {
  // The old date makes any new updated_at later, and the unknown member shows that hiding rewrites
  // the metadata without dropping what it does not know.
  const fs::path kept = make_deck("kept", 1, "2000-01-01T00:00:00", {{"extra", "stays"}});
  const fs::path gone = make_deck("gone", 1, "2000-01-01T00:00:00");
  // Requests from the wrong account must change nothing, as the owner's calls below still need
  // both decks.
  EXPECT_FALSE(pres::hide_presentation(2, "kept"));
  EXPECT_FALSE(pres::delete_presentation(2, "gone"));

  ASSERT_TRUE(pres::hide_presentation(1, "kept"));
  const Json stored = util::read_json_file(kept / "metadata.json");
  EXPECT_EQ(stored["library_hidden"], true);
  // Comparing as text works because the timestamps have a fixed width and run from year to second.
  EXPECT_GT(stored["updated_at"].get<std::string>(), "2000-01-01T00:00:00");
  EXPECT_EQ(stored["extra"], "stays");
  EXPECT_EQ(ids(pres::list_presentations(1)), (std::vector<std::string>{"gone"}));
  // Hiding takes a deck out of the listing only; lookup by id and its files still work.
  EXPECT_TRUE(pres::get_presentation(1, "kept"));
  EXPECT_TRUE(pres::presentation_file(1, "kept", "slides", "slide-0001.png"));

  ASSERT_TRUE(pres::delete_presentation(1, "gone"));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(pres::delete_presentation(1, "gone"));
  EXPECT_TRUE(pres::delete_presentation(1, "kept")) << "a hidden deck can still be deleted";
}

TEST(PresentationAspectRatio, NearestOfTheTwoWithSixteenNineForTiesAndUnknowns) {
  struct Case {
    int width, height;
    const char* expected;
  } cases[] = {{1920, 1080, "16:9"}, {1024, 768, "4:3"}, {1191, 1684, "4:3"}, {500, 500, "4:3"},
               {1400, 900, "16:9"},  // 14/9 lies exactly between the two
               {2000, 800, "16:9"}, {0, 1080, "16:9"}, {1920, 0, "16:9"}, {-1, 5, "16:9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(presentations::_aspect_ratio(c.width, c.height), c.expected);
  }
}

TEST_F(PresentationsTest, PayloadFillsDefaultsAndReadsCountsAndFlagsLeniently) {
  // Each value has the wrong type: the text "3" is read as the count 3, the number 1 as true, and
  // a slides member that is not a list becomes an empty one.
  pres::PresentationRecord bare{Json{{"id", "x"}, {"slide_count", "3"}, {"native_available", 1}, {"slides", "no"}}, {}};
  const Json payload = pres::presentation_payload(bare);
  EXPECT_EQ(payload, Json::parse(R"({"id":"x","title":"Tanpa Judul","format":"","mode":"static","slide_count":3,
    "aspect_ratio":"16:9","created_at":"","updated_at":"","source_name":"","slides":[],"native_available":true})"));
}

TEST_F(PresentationsTest, StaleImportFoldersAreRemovedAfterADayOnly) {
  fs::create_directories(decks() / "vesperon-presentation-old" / "slides");
  fs::create_directories(decks() / "vesperon-presentation-new");
  make_deck("old-deck", 1, "2000-01-01T00:00:00");
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // The time is set after the slides folder is made, because creating an entry would renew the
  // parent's modification time.
  fs::last_write_time(decks() / "vesperon-presentation-old", two_days_ago);
  // Just as old as the stale import but without its name prefix, so age alone must not remove a
  // folder.
  fs::last_write_time(decks() / "old-deck", two_days_ago);
  EXPECT_EQ(pres::remove_stale_imports(decks()), 1);
  auto entries = deck_folder_entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"old-deck", "vesperon-presentation-new"}));
  // A folder that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(pres::remove_stale_imports(library() / "nowhere"), 0);
}

}  // namespace
}  // namespace vesperon::testing
