// he_write_fill.cc - expanding the substitutions of FILL and ADD texts.
//
// Interface (he_write_internal.h): he_expand_fill.
//
// A substitution is "&/name/" or "&/name:default/".  The text is copied as
// it stands until a closing slash completes one, so an unclosed
// substitution stays literal and a new ampersand starts it again.  At the
// closing slash everything from the ampersand on is replaced by:
//   a one-digit name d   substitution value d of the option record;
//   a known label        the main text of the first line of that type in
//                        the header being written;
//   any other name       the tailor option of that name (so whatever the
//                        administrator's tailor file holds under a name
//                        used here is published in outgoing headers);
// and when that is empty or absent, by the default; without a default the
// expansion fails.  An empty name ("&//") leaves "&/" and nothing more.
// Name and default keep 252 characters each.
//
// Diagnostics: none; false tells the writer to drop the text.
#include <algorithm>
#include <cstring>

#include "header/he_write_internal.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace vorl::header {
namespace {

enum class Scan { text, ampersand, name, fallback };

// The value of one substitution; false when it has none and no default.
bool substitute(const std::string &name, const std::string &fallback, bool has_default,
                const he_header_options *options, he_line_buffer **header, std::string *value) {
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') {
        if (options) {
            const vstring &v = options->subst[name[0] - '0'];
            if (v.length > 0) {
                value->assign(v.body, static_cast<size_t>(v.length));
                return true;
            }
        }
    } else {
        bigvstring label;
        label.length = static_cast<int32_t>(name.size());
        std::memcpy(label.body, name.data(), name.size());
        he_line_types type = he_find_label(&label);
        if (static_cast<int>(type) < HE_KNOWN_LABELS) {
            const he_line_buffer *line = header ? header[type] : nullptr;
            if (line) {
                value->assign(line->ltext.body, static_cast<size_t>(std::max(line->ltext.length, 0)));
                return true;
            }
        } else {
            vstring opt, val;
            initstring(&opt, name.data(), static_cast<int32_t>(name.size()));
            if (os_get_tailor(&opt, &val)) {
                value->assign(val.body, static_cast<size_t>(val.length));
                return true;
            }
        }
    }
    if (!has_default) return false;
    *value = fallback;
    return true;
}

}  // namespace

bool he_expand_fill(const vstring &text, const he_header_options *options, he_line_buffer **header,
                    std::string *out) {
    out->clear();
    Scan scan = Scan::text;
    size_t amp = 0;
    std::string name, fallback, value;
    bool has_default = false;
    for (int32_t i = 0; i < text.length; i++) {
        char c = text.body[i];
        if (c == '&') {
            amp = out->size();
            out->push_back(c);
            scan = Scan::ampersand;
            continue;
        }
        switch (scan) {
            case Scan::text:
                out->push_back(c);
                break;
            case Scan::ampersand:
                out->push_back(c);
                if (c == '/') {
                    scan = Scan::name;
                    name.clear();
                    fallback.clear();
                    has_default = false;
                } else {
                    scan = Scan::text;
                }
                break;
            case Scan::name:
            case Scan::fallback:
                if (c == '/') {
                    scan = Scan::text;
                    if (name.empty() && !has_default) break;  // "&//": the slash goes
                    if (!substitute(name, fallback, has_default, options, header, &value)) return false;
                    out->resize(amp);
                    out->append(value);
                    break;
                }
                out->push_back(c);
                if (scan == Scan::name && c == ':') {
                    scan = Scan::fallback;
                    has_default = true;
                } else if (scan == Scan::name) {
                    if (name.size() < VSTRING_CAPACITY) name.push_back(c);
                } else if (fallback.size() < VSTRING_CAPACITY) {
                    fallback.push_back(c);
                }
                break;
        }
    }
    return true;
}

}  // namespace vorl::header
