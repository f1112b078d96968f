/*
 * Tests the shared model base. Setting languages or translation targets stores an owned string
 * list on the model and publishes a count plus a const char* array in capabilities. That array
 * must point into the stored strings and be rebuilt after every replacement. Translation pairs are
 * stored as "source>target" strings that translation_pair_allowed matches against. Further tests
 * cover zeroed defaults, null-model handling, and that talvo_model_free destroys a derived model
 * through the base pointer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model.h"

namespace {

// Builds prefix0 through prefix(n-1), for example "l0".."l39" for n 40.
std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// Checks the published view against the owned list. The count must equal the list size, and an
// empty list must give a null array. Each entry is compared by pointer identity, not just by text,
// so a view built from copies would fail.
void expect_view(const std::vector<std::string>& list, int32_t n, const char* const* view) {
    ASSERT_EQ(n, static_cast<int32_t>(list.size()));
    if (list.empty()) {
        EXPECT_EQ(view, nullptr);
        return;
    }
    ASSERT_NE(view, nullptr);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(view[i], list[i].c_str());
        EXPECT_STREQ(view[i], list[i].c_str());
    }
}

TEST(ModelLists, EmptyLanguageListHasNoView) {
    talvo_model m;
    talvo::set_model_languages(&m, {});
    EXPECT_EQ(m.capabilities.n_languages, 0);
    EXPECT_EQ(m.capabilities.languages, nullptr);
}

TEST(ModelLists, ViewsFollowEveryReplacement) {
    talvo_model m;
    // Short codes live in the strings' inline storage: a stale view would
    // dangle as soon as the owning vector moves.
    talvo::set_model_languages(&m, {"en", "de", "fr"});
    expect_view(m.language_list, m.capabilities.n_languages, m.capabilities.languages);

    // Growing from 3 to 40 entries reallocates the list, so a view kept from the previous call
    // would point at freed storage.
    talvo::set_model_languages(&m, numbered("l", 40));
    expect_view(m.language_list, m.capabilities.n_languages, m.capabilities.languages);
    EXPECT_STREQ(m.capabilities.languages[39], "l39");

    // Shrinking back to empty must also reset the array to null, not leave the old pointer.
    talvo::set_model_languages(&m, {});
    expect_view(m.language_list, m.capabilities.n_languages, m.capabilities.languages);

    talvo::set_translation_targets(&m, {"es", "it"});
    expect_view(m.target_list, m.capabilities.n_targets, m.capabilities.targets);
    talvo::set_translation_targets(&m, numbered("t", 17));
    expect_view(m.target_list, m.capabilities.n_targets, m.capabilities.targets);
    talvo::set_translation_targets(&m, {});
    expect_view(m.target_list, m.capabilities.n_targets, m.capabilities.targets);
}

TEST(ModelLists, ListsAreMovedIn) {
    talvo_model m;
    // Names longer than any inline small-string buffer keep their characters on the heap. Their
    // c_str pointer therefore survives a move but not a copy.
    std::vector<std::string> langs = numbered("language-name-longer-than-inline-", 3);
    const char* first = langs[0].c_str();
    talvo::set_model_languages(&m, std::move(langs));
    EXPECT_EQ(m.capabilities.languages[0], first);  // the same storage, not a copy

    std::vector<std::string> pairs = {"en>de", "de>en"};
    talvo::set_translation_pairs(&m, std::move(pairs));
    EXPECT_EQ(m.translation_pairs, (std::vector<std::string>{"en>de", "de>en"}));
}

// Every setter must tolerate a null model. A null model imposes no pair restriction, so the check
// allows the pair.
TEST(ModelLists, NullModelIsIgnored) {
    talvo::set_model_languages(nullptr, {"en"});
    talvo::set_translation_targets(nullptr, {"en"});
    talvo::set_translation_pairs(nullptr, {"en>de"});
    EXPECT_TRUE(talvo::translation_pair_allowed(nullptr, "en", "de"));
}

TEST(ModelLists, TranslationPairs) {
    struct Case {
        std::vector<std::string> pairs;
        const char* source;
        const char* target;
        bool allowed;
    };
    // Matching is exact and case-sensitive, and direction matters. With a non-empty list, an empty
    // or null side is rejected, as are partial codes such as "d". An empty list allows everything,
    // including null and empty codes.
    const std::vector<Case> cases = {
        {{"en>de"}, "en", "de", true},
        {{"en>de"}, "de", "en", false},
        {{"en>de"}, "", "de", false},
        {{"en>de"}, "en", "", false},
        {{"en>de"}, nullptr, "de", false},
        {{"en>de"}, "en", nullptr, false},
        {{"en>de"}, "en", "d", false},
        {{"en>de"}, "e", "n>de", false},
        {{"en>de", "fr>es"}, "fr", "es", true},
        {{"en>de"}, "EN", "de", false},
        {{}, "", "", true},
        {{}, nullptr, nullptr, true},
        {{}, "xx", "yy", true},
    };
    for (const Case& c : cases) {
        talvo_model m;
        // c.pairs is const here, so it is copied into the model rather than moved.
        talvo::set_translation_pairs(&m, c.pairs);
        EXPECT_EQ(talvo::translation_pair_allowed(&m, c.source, c.target), c.allowed)
            << (c.source ? c.source : "(null)") << " > " << (c.target ? c.target : "(null)");
    }
}

TEST(ModelBase, DefaultsAndTokenizer) {
    talvo_model m;
    EXPECT_EQ(m.tokenizer(), nullptr);
    EXPECT_EQ(m.descriptor, nullptr);
    EXPECT_EQ(m.roles, 0u);
    EXPECT_EQ(m.capabilities.struct_size, 0u);
    EXPECT_EQ(m.capabilities.features, 0u);
    EXPECT_EQ(m.capabilities.sizing.valid, 0);
    EXPECT_EQ(m.capabilities.sizing.ms_per_frame, 0.0);
    EXPECT_EQ(m.load_us, 0);
}

// A family model with members of its own, destroyed through the base.
struct DerivedModel : talvo_model {
    explicit DerivedModel(int* destroyed) : destroyed(destroyed) {}
    // The override shows talvo_model has a virtual destructor. The counter proves the derived
    // destructor ran.
    ~DerivedModel() override { ++*destroyed; }
    int* destroyed;
    // Heap-owning members would leak if only the base destructor ran.
    std::vector<float> weights = std::vector<float>(1000, 1.0f);
    std::unique_ptr<std::string> note = std::make_unique<std::string>(200, 'x');
};

TEST(ModelBase, DestroyedThroughTheBase) {
    int destroyed = 0;
    talvo_model* m = new DerivedModel(&destroyed);
    talvo::set_model_languages(m, numbered("lang", 10));
    talvo::set_translation_targets(m, numbered("target", 10));
    talvo::set_translation_pairs(m, {"en>de"});
    m->metadata["general.name"] = std::string(100, 'n');
    m->variant = std::string(100, 'v');
    // The model is filled with all three lists, metadata and a variant, so freeing it must release
    // base-owned storage too. Afterwards the counter must read exactly 1, and freeing null must be
    // a no-op.
    talvo_model_free(m);
    EXPECT_EQ(destroyed, 1);
    talvo_model_free(nullptr);
}

}  // namespace
