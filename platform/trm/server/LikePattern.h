#pragma once
// Variable patterns of the client protocol: "label" + instance text matched
// against a text in which '%' stands for any run of characters (the rule the
// data engine applies to its pattern reads).

#include <string>

namespace TRM {

class CLikePattern {
public:
    explicit CLikePattern(const std::string& pattern) : m_Pattern(pattern) {}
    const std::string& Text() const { return m_Pattern; }

    // The whole text matches.
    bool Matches(const std::string& text) const;
    // Some instance text (".digits...") appended to the label could match:
    // the label has to be followed to see every match.
    bool MayMatchLabel(const std::string& label) const;
    // The label part (before the first '.') holds no '%': one label only.
    bool HasPlainLabel() const;
    // The label part (before the first '.').
    std::string LabelPart() const;

private:
    std::string m_Pattern;
};

} // namespace TRM
