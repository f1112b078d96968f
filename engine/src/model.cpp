/*
 * Keeps a model's capability lists in step with the C arrays of pointers that the capability block
 * exposes over them, and tests translation pairs against the model's list. Each setter moves the
 * new list into the model first and only then rebuilds the view, so the pointers refer to strings
 * the model owns.
 */
#include "model.h"

#include <cstring>
#include <utility>

namespace talvo {
namespace {

// Rebuilds a C view over a list; the view must be rebuilt on every replacement
// because the strings' storage may move with the vector.
void rebuild_view(const std::vector<std::string>& list, std::vector<const char*>& view,
                  int32_t& count, const char* const*& array) {
    view.clear();
    view.reserve(list.size());
    for (const std::string& s : list) view.push_back(s.c_str());
    count = static_cast<int32_t>(list.size());
    array = view.empty() ? nullptr : view.data();
}

}  // namespace

void set_model_languages(talvo_model* model, std::vector<std::string> languages) {
    if (model == nullptr) return;
    model->language_list = std::move(languages);
    rebuild_view(model->language_list, model->language_views, model->capabilities.n_languages,
                 model->capabilities.languages);
}

void set_translation_targets(talvo_model* model, std::vector<std::string> targets) {
    if (model == nullptr) return;
    model->target_list = std::move(targets);
    rebuild_view(model->target_list, model->target_views, model->capabilities.n_targets,
                 model->capabilities.targets);
}

void set_translation_pairs(talvo_model* model, std::vector<std::string> pairs) {
    if (model == nullptr) return;
    model->translation_pairs = std::move(pairs);
}

bool translation_pair_allowed(const talvo_model* model, const char* source, const char* target) {
    if (model == nullptr) return true;
    return translation_pair_listed(model->translation_pairs, source, target);
}

bool translation_pair_listed(const std::vector<std::string>& pairs, const char* source,
                             const char* target) {
    // An empty list allows any pair, even NULL or empty codes; only a non-empty list rejects
    // those.
    if (pairs.empty()) return true;
    if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') {
        return false;
    }
    // Builds the key the list is searched for, e.g. source "en" and target "fr" give "en>fr". The
    // comparison is exact, so a difference in case or spacing does not match.
    std::string pair = source;
    pair += '>';
    pair += target;
    for (const std::string& p : pairs) {
        if (p == pair) return true;
    }
    return false;
}

}  // namespace talvo

// Defined out of line so that every family's model deleted through a base pointer runs this
// virtual destructor.
talvo_model::~talvo_model() = default;
