/*
 * Hides std::regex behind a pointer to `compiled`, built once by the constructor and reused by
 * every query. Callers therefore never include <regex>. Each query turns the library's match
 * results into plain vectors of strings through groups_of.
 */
#include "tests/support/text_pattern.h"

#include <regex>

struct text_pattern::compiled {
    std::regex expression;
};

namespace {

// Element 0 is the whole match, then each group in order; a group that took no part in the match
// gives an empty string.
text_pattern::groups groups_of(const std::smatch& m) {
    text_pattern::groups g;
    for (const auto& part : m) g.push_back(part.str());
    return g;
}

}  // namespace

text_pattern::text_pattern(const std::string& expression)
    : compiled_(new compiled{std::regex(expression)}) {}

text_pattern::~text_pattern() = default;

bool text_pattern::matches(const std::string& text, groups* found) const {
    std::smatch m;
    if (!std::regex_match(text, m, compiled_->expression)) return false;
    if (found) *found = groups_of(m);
    return true;
}

bool text_pattern::found_in(const std::string& text) const {
    return std::regex_search(text, compiled_->expression);
}

std::vector<text_pattern::groups> text_pattern::every_match(const std::string& text) const {
    std::vector<groups> all;
    for (std::sregex_iterator it(text.begin(), text.end(), compiled_->expression), end; it != end;
         ++it) {
        all.push_back(groups_of(*it));
    }
    return all;
}

std::string text_pattern::replaced(const std::string& text, const std::string& with) const {
    return std::regex_replace(text, compiled_->expression, with);
}
