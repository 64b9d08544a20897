// The registry's contract, run against the simulated registry natively and against the Wine
// prefix's real registry in the Windows build.
#include "os/Registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "os/Guid.h"

namespace {

using namespace Veridane::Os;

// Each test works under a fresh random key, so runs against a real registry do not meet earlier
// data; TearDown deletes the whole subtree.
class RegistryTest : public testing::Test {
protected:
    void TearDown() override { Registry::DeleteTree(root_); }

    const std::string root_ = "SOFTWARE\\VeridaneTests\\" + Guid::Random().ToString();
    const std::string key_ = root_ + "\\Values";
};

TEST_F(RegistryTest, ValuesReadBackAsWrittenWithTheirKind) {
    // The text is UTF-8 with a two-byte character and must read back byte for byte.
    Registry::Write(key_, {{"Text", std::string("h\xC3\xA9llo")},
                           {"Empty", std::string()},
                           {"Small", std::uint32_t{0xFFFFFFFF}},
                           {"Large", std::uint64_t{0x1234567890ABCDEF}},
                           {"List", std::vector<std::string>{"a.example", ".b.example"}},
                           {"NoItems", std::vector<std::string>{}}});
    EXPECT_TRUE(Registry::KeyExists(key_));
    EXPECT_EQ(Registry::ReadString(key_, "Text"), "h\xC3\xA9llo");
    EXPECT_EQ(Registry::ReadString(key_, "Empty"), "");
    EXPECT_EQ(Registry::ReadDword(key_, "Small"), 0xFFFFFFFFu);
    EXPECT_EQ(Registry::ReadQword(key_, "Large"), 0x1234567890ABCDEFull);
    EXPECT_EQ(Registry::ReadMultiString(key_, "List"), (std::vector<std::string>{"a.example", ".b.example"}));
    // An empty multi-string reads as an empty list, not as a missing value.
    EXPECT_EQ(Registry::ReadMultiString(key_, "NoItems"), std::vector<std::string>{});
}

// Reads do not convert between kinds: a DWORD does not widen to a QWORD, a QWORD does not narrow,
// and the text "8" is not read as a number.
TEST_F(RegistryTest, AValueOfAnotherKindReadsAsMissing) {
    Registry::Write(key_, {{"Text", std::string("8")},
                           {"Small", std::uint32_t{8}},
                           {"Large", std::uint64_t{8}},
                           {"List", std::vector<std::string>{"8"}}});
    EXPECT_FALSE(Registry::ReadDword(key_, "Text"));
    EXPECT_FALSE(Registry::ReadQword(key_, "Text"));
    EXPECT_FALSE(Registry::ReadMultiString(key_, "Text"));
    EXPECT_FALSE(Registry::ReadString(key_, "Small"));
    EXPECT_FALSE(Registry::ReadQword(key_, "Small"));
    EXPECT_FALSE(Registry::ReadDword(key_, "Large"));
    EXPECT_FALSE(Registry::ReadString(key_, "List"));
}

// Missing keys give empty results rather than errors: no values, no subkeys, and DeleteValue
// returns false. A write with no values still creates the key.
TEST_F(RegistryTest, MissingKeysAndValuesReadAsNone) {
    const std::string absent = root_ + "\\Absent";
    EXPECT_FALSE(Registry::KeyExists(absent));
    EXPECT_FALSE(Registry::ReadString(absent, "Text"));
    EXPECT_FALSE(Registry::ReadDword(absent, "Small"));
    EXPECT_TRUE(Registry::SubkeyNames(absent).empty());
    Registry::Write(key_, {});
    EXPECT_TRUE(Registry::KeyExists(key_));
    EXPECT_FALSE(Registry::ReadString(key_, "Text"));
    EXPECT_FALSE(Registry::DeleteValue(key_, "Text"));
    EXPECT_FALSE(Registry::DeleteValue(absent, "Text"));
}

// Writing through VALUES reaches the same key and overwrites Comment through COMMENT, while the
// listing keeps the spelling the key was made with.
TEST_F(RegistryTest, NamesAreComparedWithoutRegardToCase) {
    Registry::Write(key_, {{"Comment", std::string("first")}});
    Registry::Write(root_ + "\\VALUES", {{"COMMENT", std::string("second")}});
    EXPECT_EQ(Registry::ReadString(key_, "comment"), "second");
    EXPECT_EQ(Registry::SubkeyNames(root_), std::vector<std::string>{"Values"});
}

// Writing {b}\Inner creates {b} on the way. DeleteValue returns true only when it removed a value,
// and leaves the others.
TEST_F(RegistryTest, ListsSubkeysAndDeletesTreesAndValues) {
    Registry::Write(root_ + "\\{b}\\Inner", {{"Version", std::uint32_t{2}}});
    Registry::Write(root_ + "\\{a}", {{"Version", std::uint32_t{2}}, {"Name", std::string("x")}});
    auto names = Registry::SubkeyNames(root_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"{a}", "{b}"}));

    EXPECT_TRUE(Registry::DeleteValue(root_ + "\\{a}", "Name"));
    EXPECT_FALSE(Registry::ReadString(root_ + "\\{a}", "Name"));
    EXPECT_EQ(Registry::ReadDword(root_ + "\\{a}", "Version"), 2u);

    Registry::DeleteTree(root_ + "\\{b}");
    EXPECT_FALSE(Registry::KeyExists(root_ + "\\{b}\\Inner"));
    EXPECT_FALSE(Registry::KeyExists(root_ + "\\{b}"));
    EXPECT_TRUE(Registry::KeyExists(root_ + "\\{a}"));
    // Deleting an absent tree, or a path below an absent key, returns without an error.
    Registry::DeleteTree(root_ + "\\{b}");
    Registry::DeleteTree(root_ + "\\Absent\\Deeper");
}

// An open key answers as the path functions do, with case-insensitive value and subkey names and
// absent results for missing or mismatched values.
TEST_F(RegistryTest, AnOpenKeyReadsItsValuesAndSubkeysLikeThePathReads) {
    const std::string longText(3000, 'x');  // larger than one first read of a value
    Registry::Write(key_, {{"Text", longText},
                           {"Small", std::uint32_t{8}},
                           {"Large", std::uint64_t{12}},
                           {"List", std::vector<std::string>{"a.example", ".b.example"}}});
    Registry::Write(key_ + "\\Rule", {{"Comment", std::string("mine")}});

    auto key = RegistryKey::Open(key_);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Path(), key_);
    EXPECT_EQ(key->ReadString("text"), longText);
    EXPECT_EQ(key->ReadDword("Small"), 8u);
    EXPECT_EQ(key->ReadQword("Large"), 12u);
    EXPECT_EQ(key->ReadMultiString("List"), (std::vector<std::string>{"a.example", ".b.example"}));
    // Read returns the value with its kind, so a DWORD and a QWORD of equal number compare
    // unequal.
    EXPECT_EQ(key->Read("Small"), RegistryData(std::uint32_t{8}));
    EXPECT_EQ(key->Read("Large"), RegistryData(std::uint64_t{12}));
    EXPECT_FALSE(key->ReadDword("Large"));
    EXPECT_FALSE(key->ReadString("Absent"));
    EXPECT_FALSE(key->Read("Absent"));
    EXPECT_EQ(key->SubkeyNames(), std::vector<std::string>{"Rule"});

    auto rule = key->OpenSubkey("rule");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->ReadString("Comment"), "mine");
    EXPECT_FALSE(key->OpenSubkey("Absent"));
    EXPECT_FALSE(RegistryKey::Open(root_ + "\\Absent"));
}

// The class given to Write goes only to the last key of the path; parents made on the way, and
// keys that already existed, have none.
TEST_F(RegistryTest, AKeyHasTheClassItWasCreatedWithAndItsParentsHaveNone) {
    const std::string classed = root_ + "\\Parent\\Classed";
    const std::string longClass(300, 'c');  // longer than a first read of a class
    Registry::Write(key_, {{"Text", std::string("x")}});
    // Its parent Parent is made by this call, root_ exists already.
    Registry::Write(classed, {{"Version", std::uint32_t{2}}, {"Name", std::string("n")}}, "Mark");
    Registry::Write(root_ + "\\Long", {}, longClass);
    struct Case {
        std::string path;
        std::string keyClass;
    };
    for (const auto& [path, keyClass] : std::initializer_list<Case>{
             {classed, "Mark"}, {root_ + "\\Parent", ""}, {root_, ""}, {root_ + "\\Long", longClass}, {key_, ""}}) {
        auto key = RegistryKey::Open(path);
        ASSERT_TRUE(key) << path;
        EXPECT_EQ(key->Class(), keyClass) << path;
    }
    EXPECT_EQ(Registry::ReadDword(classed, "Version"), 2u);
    EXPECT_EQ(Registry::ReadString(classed, "Name"), "n");
}

// The open key reads current values at each call, not a copy taken when it was opened.
TEST_F(RegistryTest, AnOpenKeySeesValuesWrittenAfterItWasOpened) {
    Registry::Write(key_, {{"Comment", std::string("before")}});
    auto key = RegistryKey::Open(key_);
    ASSERT_TRUE(key);
    Registry::Write(key_, {{"Comment", std::string("after")}, {"Name", std::string("n")}});
    EXPECT_EQ(key->ReadString("Comment"), "after");
    EXPECT_EQ(key->ReadString("Name"), "n");
}

// Subkeys lists only direct children, in the same order as SubkeyNames, each with its class; Inner
// appears only in Marked's own listing.
TEST_F(RegistryTest, AListingGivesEachSubkeyWithItsClassInTheOrderOfTheNames) {
    const std::string longClass(300, 'c');  // longer than any class before it in the listing
    Registry::Write(key_ + "\\Plain", {{"Version", std::uint32_t{2}}});
    Registry::Write(key_ + "\\Marked", {{"Version", std::uint32_t{2}}}, "Mark");
    Registry::Write(key_ + "\\Marked\\Inner", {}, "Deeper");
    Registry::Write(key_ + "\\Long", {}, longClass);
    auto key = RegistryKey::Open(key_);
    ASSERT_TRUE(key);
    auto subkeys = key->Subkeys();
    std::vector<std::string> names;
    for (const auto& subkey : subkeys) names.push_back(subkey.Name);
    EXPECT_EQ(names, key->SubkeyNames());
    // Only the match with SubkeyNames fixes the order, so the list is sorted by name before
    // comparing.
    std::sort(subkeys.begin(), subkeys.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    EXPECT_EQ(subkeys, (std::vector<RegistrySubkey>{{"Long", longClass}, {"Marked", "Mark"}, {"Plain", ""}}));
    auto marked = key->OpenSubkey("Marked");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->Subkeys(), (std::vector<RegistrySubkey>{{"Inner", "Deeper"}}));
}

// Write on such a key takes a path relative to it and creates missing parents, giving the class
// only to the last key.
TEST_F(RegistryTest, AKeyOpenedForChangesWritesItsSubkeysThroughItself) {
    Registry::Write(key_, {{"Text", std::string("x")}});
    auto key = RegistryKey::OpenForChanges(key_);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Path(), key_);
    key->Write("Rule", {{"Comment", std::string("mine")}, {"Name", std::vector<std::string>{"a.example"}}}, "Mark");
    // The parent this makes on the way has no class, as with a write by the path.
    key->Write("Nested\\Rule", {{"Version", std::uint32_t{2}}}, "Mark");
    // Writing below Nested\Rule leaves its class as it was, which the check below expects to be
    // Mark.
    key->Write("Nested\\Rule\\Below", {});
    struct Case {
        std::string path;
        std::string keyClass;
    };
    for (const auto& [path, keyClass] : std::initializer_list<Case>{
             {key_, ""}, {key_ + "\\Rule", "Mark"}, {key_ + "\\Nested", ""}, {key_ + "\\Nested\\Rule", "Mark"}}) {
        auto opened = RegistryKey::Open(path);
        ASSERT_TRUE(opened) << path;
        EXPECT_EQ(opened->Class(), keyClass) << path;
    }
    EXPECT_EQ(Registry::ReadString(key_ + "\\Rule", "Comment"), "mine");
    EXPECT_EQ(Registry::ReadMultiString(key_ + "\\Rule", "Name"), std::vector<std::string>{"a.example"});
    EXPECT_EQ(Registry::ReadDword(key_ + "\\Nested\\Rule", "Version"), 2u);
    EXPECT_EQ(key->ReadString("Text"), "x");
    // OpenForChanges does not create a missing key; an absent path gives none.
    EXPECT_FALSE(RegistryKey::OpenForChanges(root_ + "\\Absent"));
}

// OpenSubkeyToDelete finds a subkey case-insensitively and gives none for an absent one.
TEST_F(RegistryTest, AKeyOpenedToBeDeletedDeletesItselfWithEverythingBelowIt) {
    Registry::Write(key_, {{"Text", std::string("x")}});
    Registry::Write(key_ + "\\Nested\\Rule\\Below", {{"Version", std::uint32_t{2}}});
    Registry::Write(key_ + "\\Nested", {{"Comment", std::string("mine")}});
    Registry::Write(key_ + "\\Rule", {{"Comment", std::string("mine")}, {"Version", std::uint32_t{2}}}, "Mark");
    auto parent = RegistryKey::Open(key_);
    ASSERT_TRUE(parent);
    EXPECT_FALSE(parent->OpenSubkeyToDelete("Absent"));
    // A key with keys below it, and one without.
    for (const char* name : {"Nested", "rule"}) {
        auto key = parent->OpenSubkeyToDelete(name);
        ASSERT_TRUE(key) << name;
        EXPECT_EQ(key->ReadString("Comment"), "mine") << name << ": it reads as an open key does";
        key->Delete();
        EXPECT_FALSE(Registry::KeyExists(key_ + "\\" + name)) << name;
        // A second Delete of a key already gone returns without an error.
        key->Delete();
    }
    EXPECT_TRUE(parent->SubkeyNames().empty());
    EXPECT_FALSE(Registry::KeyExists(key_ + "\\Nested\\Rule\\Below"));
    EXPECT_EQ(Registry::ReadString(key_, "Text"), "x") << "the parent stays";
}

TEST_F(RegistryTest, CreatingAKeyMakesItAndItsParentsWithoutAClassAndOnlyOpensOneThatExists) {
    // Create returns a key directly rather than an optional, making missing parents without a
    // class.
    RegistryKey made = RegistryKey::Create(root_ + "\\Made\\Deeper");
    made.Write("Rule", {{"Version", std::uint32_t{2}}}, "Mark");
    for (const std::string& path : {root_ + "\\Made", root_ + "\\Made\\Deeper"}) {
        auto opened = RegistryKey::Open(path);
        ASSERT_TRUE(opened) << path;
        EXPECT_EQ(opened->Class(), "") << path;
    }
    // On an existing key Create only opens it, keeping its subkeys and, as checked below, the
    // class of a key below it.
    EXPECT_EQ(RegistryKey::Create(root_ + "\\Made\\Deeper").SubkeyNames(), std::vector<std::string>{"Rule"});
    // Created again, a key would lose its class under Wine 8.
    EXPECT_EQ(RegistryKey::Create(root_ + "\\Made\\Deeper\\Rule").Class(), "Mark");
    EXPECT_EQ(Registry::ReadDword(root_ + "\\Made\\Deeper\\Rule", "Version"), 2u);
}

// A handle stays tied to the key it opened: once that key is deleted, writes, reads and listings
// through it throw RegistryError with that code, and nothing is made again.
TEST_F(RegistryTest, ThroughAKeyDeletedSinceItWasOpenedNothingIsMadeAgain) {
    constexpr std::uint32_t KeyDeleted = 1018;  // ERROR_KEY_DELETED
    Registry::Write(key_ + "\\Rule", {{"Version", std::uint32_t{2}}});
    auto key = RegistryKey::OpenForChanges(key_);
    ASSERT_TRUE(key);
    Registry::DeleteTree(key_);
    // Runs the call and gives the error code it threw, or none if it returned normally.
    auto code = [](const std::function<void()>& call) -> std::optional<std::uint32_t> {
        try {
            call();
        } catch (const RegistryError& error) {
            return error.Code();
        }
        return std::nullopt;
    };
    // A write by the path would make the key again; through the deleted key it fails.
    EXPECT_EQ(code([&] { key->Write("Rule", {{"Comment", std::string("late")}}, "Mark"); }), KeyDeleted);
    EXPECT_FALSE(Registry::KeyExists(key_));
    // A key made again at its path is another key.
    Registry::Write(key_, {{"Text", std::string("new")}});
    EXPECT_EQ(code([&] { (void)key->ReadString("Text"); }), KeyDeleted);
    EXPECT_EQ(code([&] { (void)key->Subkeys(); }), KeyDeleted);
    EXPECT_EQ(code([&] { key->Write("Rule", {}); }), KeyDeleted);
    // The failed write through the old handle made no Rule under the new key.
    EXPECT_TRUE(Registry::SubkeyNames(key_).empty());
}

// Through a key deleted since, Windows answers calls with STATUS_KEY_DELETED, which a deletion
// takes as done; Wine 8 answers the deletion with success: under Wine only the outcome shows, no
// error and nothing deleted.
TEST_F(RegistryTest, AKeyDeletedSinceItWasOpenedToBeDeletedLeavesTheKeyMadeAgainAtItsPath) {
    Registry::Write(key_ + "\\Rule", {{"Version", std::uint32_t{2}}});
    auto parent = RegistryKey::Open(key_);
    ASSERT_TRUE(parent);
    auto rule = parent->OpenSubkeyToDelete("Rule");
    ASSERT_TRUE(rule);
    Registry::DeleteTree(key_ + "\\Rule");
    Registry::Write(key_ + "\\Rule", {{"Comment", std::string("another program's")}});
    // The deletion through the stale handle must not reach the key now at that path.
    rule->Delete();
    EXPECT_EQ(Registry::ReadString(key_ + "\\Rule", "Comment"), "another program's");
}

// A watch of the key holding a value and a subkey with a value, as the policy key holds rules.
class RegistryWatchTest : public RegistryTest {
protected:
    // The watch cases call this again to rebuild the key after deleting it; TearDown still removes
    // root_.
    void SetUp() override {
        Registry::Write(key_, {{"Comment", std::string("mine")}});
        Registry::Write(key_ + "\\Rule", {{"Name", std::vector<std::string>{"a.example"}}});
    }
};

// Reads do not count as a change, and neither do writes beside the key or to its parent.
TEST_F(RegistryWatchTest, AWatchOfAKeyThatNoOneChangesSaysUnchangedAlsoAfterReads) {
    RegistryWatch watch = RegistryWatch::Start(key_);
    EXPECT_TRUE(watch.Unchanged());
    auto key = RegistryKey::Open(key_);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("Comment"), "mine");
    EXPECT_EQ(key->SubkeyNames(), std::vector<std::string>{"Rule"});
    EXPECT_EQ(Registry::ReadMultiString(key_ + "\\Rule", "Name"), std::vector<std::string>{"a.example"});
    EXPECT_TRUE(watch.Unchanged());
    // Beside the key and above it is not in it.
    Registry::Write(root_ + "\\Beside", {{"Comment", std::string("other")}});
    Registry::Write(root_, {{"Comment", std::string("other")}});
    Registry::DeleteTree(root_ + "\\Beside");
    EXPECT_TRUE(watch.Unchanged());
}

// Each case rebuilds the key, starts a new watch and makes one change; Unchanged must turn false
// and stay false once the key is restored.
TEST_F(RegistryWatchTest, AnyChangeInTheKeyOrBelowItEndsUnchangedForGood) {
    struct Case {
        const char* what;
        void (*change)(const std::string& root, const std::string& key);
    };
    for (const auto& [what, change] : std::initializer_list<Case>{
             {"a value of the key written", [](const std::string&, const std::string& key) {
                  Registry::Write(key, {{"Comment", std::string("edited")}});
              }},
             {"a value of a subkey written", [](const std::string&, const std::string& key) {
                  Registry::Write(key + "\\Rule", {{"Name", std::vector<std::string>{"b.example"}}});
              }},
             {"a value deeper down written", [](const std::string&, const std::string& key) {
                  Registry::Write(key + "\\Rule\\Inner", {{"Version", std::uint32_t{2}}});
              }},
             {"a subkey added", [](const std::string&, const std::string& key) { Registry::Write(key + "\\Added", {}); }},
             {"a value deleted", [](const std::string&, const std::string& key) {
                  ASSERT_TRUE(Registry::DeleteValue(key, "Comment"));
              }},
             {"a subkey deleted", [](const std::string&, const std::string& key) { Registry::DeleteTree(key + "\\Rule"); }},
             {"the key deleted", [](const std::string&, const std::string& key) { Registry::DeleteTree(key); }},
             {"a parent deleted", [](const std::string& root, const std::string&) { Registry::DeleteTree(root); }}}) {
        RegistryWatchTest::SetUp();
        RegistryWatch watch = RegistryWatch::Start(key_);
        ASSERT_TRUE(watch.Unchanged()) << what;
        change(root_, key_);
        EXPECT_FALSE(watch.Unchanged()) << what;
        // Undoing the change does not undo what the watch saw.
        RegistryWatchTest::SetUp();
        EXPECT_FALSE(watch.Unchanged()) << what;
        // Deletes everything so the next case's SetUp starts from an empty root_.
        Registry::DeleteTree(root_);
    }
}

// A default-constructed watch and one started on an absent key both report a change.
TEST_F(RegistryWatchTest, AWatchThatCannotBeSetUpNeverSaysUnchanged) {
    EXPECT_FALSE(RegistryWatch().Unchanged());
    RegistryWatch missing = RegistryWatch::Start(root_ + "\\Absent");
    EXPECT_FALSE(missing.Unchanged());
    // Creating the key later does not make the watch one.
    Registry::Write(root_ + "\\Absent", {{"Comment", std::string("late")}});
    EXPECT_FALSE(missing.Unchanged());
}

}  // namespace
