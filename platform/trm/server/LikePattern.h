#pragma once
// Variable patterns of the client protocol: "label" + instance text matched
// against a text in which '%' stands for any run of characters (the rule the
// data engine applies to its pattern reads). A run of '%' is one '%'.

#include "trm/Ret.h"

#include <string>
#include <vector>

namespace TRM {

class COid;
class CParam;

// What one client may ask of the pattern matching.
struct PatternLimits_t {
    size_t maxPerList = 64;   // patterns of one list request
    size_t maxBytes = 256;    // one pattern
    size_t maxWatches = 64;   // patterns one client follows
};

class CLikePattern {
public:
    explicit CLikePattern(const std::string& pattern) : m_Pattern(Collapse(pattern)) {}
    const std::string& Text() const { return m_Pattern; }

    // The label followed by the instance's text matches.
    bool Matches(const std::string& label, const COid& inst) const;
    // Some instance text (".digits...") appended to the label could match:
    // the label has to be followed to see every match.
    bool MayMatchLabel(const std::string& label) const;
    // Every instance text appended to the label matches.
    bool MatchesEveryInstance(const std::string& label) const;
    // The label part (before the first '.') holds no '%': one label only.
    bool HasPlainLabel() const;
    // The label part (before the first '.').
    std::string LabelPart() const;

    // The pattern with every run of '%' made one '%'.
    static std::string Collapse(const std::string& pattern);
    // The patterns of a request's "pattern" (a text) and "patterns" (a list of
    // texts), collapsed, each once: refused when there is none, one is empty
    // or too long, or there are more than limits allow.
    static CRet Read(const CParam& request, const PatternLimits_t& limits, std::vector<std::string>& patterns);

private:
    std::string m_Pattern;
};

} // namespace TRM
