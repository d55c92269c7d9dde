// fuzz_tailor_refs.h - tailor references expanded by a plain model of
// their rules, for the fuzz targets that read configuration text: as the
// oracle of the expansion, and to foresee what a line becomes before the
// reader sees it (an include line made by a reference must stay inside
// the scratch tree).
#ifndef VORL_FUZZ_FUZZ_TAILOR_REFS_H
#define VORL_FUZZ_FUZZ_TAILOR_REFS_H

#include <cstddef>
#include <string>
#include <string_view>

namespace vorl::fuzz {

// The text of in with every reference &/NAME/ or &/NAME:default/ replaced
// by lookup(NAME, &value) ? value : default, cut at capacity.  Each input
// character goes to the output first; a reference that ends cuts the
// output back to its '&'.  An empty name takes back only the closing '/'.
// Names and defaults keep 252 characters.
template <class Lookup>
std::string expand_tailor_refs(std::string_view in, size_t capacity, Lookup lookup) {
    enum { text, ampersand, name, dflt } state = text;
    std::string out, ref_name, ref_default;
    size_t amp = 0;
    auto end_reference = [&] {
        if (ref_name.empty()) {
            out.pop_back();
            return;
        }
        out.resize(amp);
        std::string value;
        out += lookup(ref_name, &value) ? value : ref_default;
    };
    for (char c : in) {
        out += c;
        switch (state) {
        case text:
            if (c == '&') amp = out.size() - 1, state = ampersand;
            break;
        case ampersand:
            if (c == '/') ref_name.clear(), ref_default.clear(), state = name;
            else if (c == '&') amp = out.size() - 1;
            else state = text;
            break;
        case name:
            if (c == ':') {
                state = dflt;
            } else if (c == '&') {
                amp = out.size() - 1, state = ampersand;
            } else if (c == '/') {
                end_reference();
                state = text;
            } else if (ref_name.size() < 252) {
                ref_name += c;
            }
            break;
        case dflt:
            if (c == '/') {
                end_reference();
                state = text;
            } else if (ref_default.size() < 252) {
                ref_default += c;
            }
            break;
        }
    }
    if (out.size() > capacity) out.resize(capacity);
    return out;
}

}  // namespace vorl::fuzz

#endif
