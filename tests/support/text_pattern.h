// Regular expressions for the tests, in the library's ECMAScript grammar, compiled in one
// file of the support library: <regex> costs seconds of compiling in every file that
// includes it.
#pragma once

#include <memory>
#include <string>
#include <vector>

class text_pattern {
  public:
    explicit text_pattern(const std::string& expression);
    ~text_pattern();
    text_pattern(const text_pattern&) = delete;
    text_pattern& operator=(const text_pattern&) = delete;

    // The whole match, then each group.
    using groups = std::vector<std::string>;

    // True when the whole text matches; `found`, where given, receives the groups.
    bool matches(const std::string& text, groups* found = nullptr) const;
    // True when some part of the text matches.
    bool found_in(const std::string& text) const;
    // The groups of each match in the text, from left to right.
    std::vector<groups> every_match(const std::string& text) const;
    // The text with every match replaced by `with`, where $1 … stand for the groups.
    std::string replaced(const std::string& text, const std::string& with) const;

  private:
    struct compiled;
    std::unique_ptr<compiled> compiled_;
};
