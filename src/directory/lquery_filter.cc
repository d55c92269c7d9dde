// lquery_filter.cc - reading a search filter file and expanding its
// filters for a name.
//
// The LDAP client library offers no filter-file calls, so the query layer
// reads the classic filter file itself.  The file is read once; a line is
// blank, a comment (its first character that is not a blank or tab is
// "#"), or one to five tokens separated by blanks and tabs.  A token in
// double quotes may hold blanks; inside quotes a backslash takes the next
// character as it is.  By the number of tokens:
//
//   1        a tag: the lists that follow belong to it, until the next tag
//   4 or 5   a new filter list of the current tag: the value pattern, the
//            delimiters, then the list's first filter (as for 2 or 3)
//   2 or 3   a further filter of the current list: the filter template,
//            its description and optionally its scope ("base",
//            "onelevel" or "subtree", the default)
//
//   "vorl_dirchan"
//       "^[0-9]+$"  " "  "(telephoneNumber=*%v)"  "phone number"
//       "."         " ." "(cn=%v)"                "full name"   "subtree"
//                        "(sn=%v1)"               "last name"
//
// The value pattern is a POSIX extended regular expression; it matches a
// value when it matches anywhere in it (anchor it with "^" and "$").
// The tag is compared exactly.  For a tag and a value the filters are
// those of the first list of that tag whose pattern matches, in file
// order.  Expanding a template: "%v" is the whole value; "%v1" to "%v9"
// are its words (the value split at any of the delimiter characters,
// empty words dropped), "%vN-" the words from N on, "%vN-M" the words N
// to M, joined by one blank; "%v$" is the last word; a word that does not
// exist is empty; "%" before any other character stands for that
// character, and a "%" at the end for itself.  Every text taken from the
// value is inserted with the escapes of RFC 4515 ("*", "(", ")", "\" and
// NUL as "\2a", "\28", "\29", "\5c" and "\00"), so a name can never add a
// wildcard or change the filter's structure.
//
// Interface (directory/lquery_filter.h): lquery_parse_filters,
// lquery_read_filters, lquery_filters, lquery_expand_filter,
// lquery_escape_value.  Diagnostics: the parse error texts, "line N: ..."
// (bad quoting, a filter before any list, a list before any tag, too many
// tokens, an unknown scope, a pattern that does not compile).
#include "directory/lquery_filter.h"

#include <cstdio>
#include <memory>
#include <new>

lquery_filter_desc::~lquery_filter_desc() {
    for (lquery_filter_list *l : lists) {
        regfree(&l->re);
        delete l;
    }
}

namespace vorl::directory {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits one line into tokens; false when a quote is not closed.
bool tokens(std::string_view line, std::vector<std::string> *out) {
    size_t i = 0;
    while (true) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) return true;
        std::string tok;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < line.size()) {
                    tok += line[i++];
                    continue;
                }
                tok += c;
            }
            if (!closed) return false;
        } else {
            while (i < line.size() && !blank(line[i])) tok += line[i++];
        }
        out->push_back(std::move(tok));
    }
}

bool scope_of(const std::string &s, int *scope) {
    if (s == "base") *scope = 0;
    else if (s == "onelevel") *scope = 1;
    else if (s == "subtree") *scope = 2;
    else return false;
    return true;
}

std::vector<std::string> words(std::string_view value, std::string_view delims) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && delims.find(value[i]) != std::string_view::npos) ++i;
        const size_t start = i;
        while (i < value.size() && delims.find(value[i]) == std::string_view::npos) ++i;
        if (i > start) out.emplace_back(value.substr(start, i - start));
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string lquery_escape_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '*': out += "\\2a"; break;
            case '(': out += "\\28"; break;
            case ')': out += "\\29"; break;
            case '\\': out += "\\5c"; break;
            case '\0': out += "\\00"; break;
            default: out += c;
        }
    }
    return out;
}

std::string lquery_expand_filter(std::string_view tmpl, std::string_view value, std::string_view delims) {
    const std::vector<std::string> w = words(value, delims);
    const int count = static_cast<int>(w.size());
    std::string out;
    // Words first..last (0-based, clipped to those that exist).
    auto put_words = [&](int first, int last) {
        if (first < 0) return;  // "%v0", or "%v$" of a value without words
        if (last > count - 1) last = count - 1;
        for (int i = first; i <= last; ++i) {
            if (i > first) out += ' ';
            out += lquery_escape_value(w[static_cast<size_t>(i)]);
        }
    };
    for (size_t p = 0; p < tmpl.size(); ++p) {
        if (tmpl[p] != '%' || p + 1 == tmpl.size()) {
            out += tmpl[p];
            continue;
        }
        ++p;
        if (tmpl[p] != 'v') {
            out += tmpl[p];
            continue;
        }
        if (p + 1 < tmpl.size() && is_digit(tmpl[p + 1])) {
            const int first = tmpl[++p] - '1';
            int last = first;
            if (p + 1 < tmpl.size() && tmpl[p + 1] == '-') {
                ++p;
                if (p + 1 < tmpl.size() && is_digit(tmpl[p + 1])) last = tmpl[++p] - '1';
                else last = count - 1;
            }
            put_words(first, last);
        } else if (p + 1 < tmpl.size() && tmpl[p + 1] == '$') {
            ++p;
            put_words(count - 1, count - 1);
        } else {
            out += lquery_escape_value(value);
        }
    }
    return out;
}

lquery_filter_desc *lquery_parse_filters(std::string_view text, std::string *error) {
    std::unique_ptr<lquery_filter_desc> d(new (std::nothrow) lquery_filter_desc);
    if (!d) {
        *error = "out of memory";
        return nullptr;
    }
    std::string tag;
    bool have_tag = false;
    lquery_filter_list *current = nullptr;
    int lineno = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineno;
        const std::string where = "line " + std::to_string(lineno) + ": ";
        size_t first = 0;
        while (first < line.size() && blank(line[first])) ++first;
        if (first == line.size() || line[first] == '#') continue;
        std::vector<std::string> tok;
        if (!tokens(line, &tok)) {
            *error = where + "unclosed quote";
            return nullptr;
        }
        size_t t = 0;
        switch (tok.size()) {
            case 1:
                tag = tok[0];
                have_tag = true;
                current = nullptr;
                continue;
            case 4:
            case 5: {
                if (!have_tag) {
                    *error = where + "filter list before any tag";
                    return nullptr;
                }
                auto *l = new (std::nothrow) lquery_filter_list;
                if (l == nullptr) {
                    *error = "out of memory";
                    return nullptr;
                }
                l->tag = tag;
                l->pattern = tok[0];
                l->delims = tok[1];
                if (regcomp(&l->re, l->pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
                    delete l;
                    *error = where + "bad value pattern \"" + tok[0] + "\"";
                    return nullptr;
                }
                d->lists.push_back(l);
                current = l;
                t = 2;
                break;
            }
            case 2:
            case 3:
                if (current == nullptr) {
                    *error = where + "filter outside a filter list";
                    return nullptr;
                }
                break;
            default:
                *error = where + "too many tokens";
                return nullptr;
        }
        lquery_filter_info f;
        f.filter = tok[t];
        f.desc = tok[t + 1];
        if (tok.size() - t == 3 && !scope_of(tok[t + 2], &f.scope)) {
            *error = where + "unknown scope \"" + tok[t + 2] + "\"";
            return nullptr;
        }
        current->filters.push_back(std::move(f));
    }
    return d.release();
}

namespace {

lquery_filter_desc *read_filters(const char *name, std::string *error) {
    if (name == nullptr) {
        *error = "no filter file";
        return nullptr;
    }
    FILE *f = std::fopen(name, "r");
    if (f == nullptr) {
        *error = "cannot open";
        return nullptr;
    }
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        *error = "read error";
        return nullptr;
    }
    return lquery_parse_filters(text, error);
}

}  // namespace

lquery_filter_desc *lquery_read_filters(const char *name, std::string *error) {
    try {
        return read_filters(name, error);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

std::vector<expanded_filter> lquery_filters(const lquery_filter_desc *d, std::string_view tag,
                                            std::string_view value) {
    std::vector<expanded_filter> out;
    if (d == nullptr) return out;
    const std::string v(value);  // regexec needs the terminating NUL
    for (const lquery_filter_list *l : d->lists) {
        if (l->tag != tag || regexec(&l->re, v.c_str(), 0, nullptr, 0) != 0) continue;
        for (const lquery_filter_info &f : l->filters)
            out.push_back({lquery_expand_filter(f.filter, value, l->delims), f.desc, f.scope});
        break;
    }
    return out;
}

}  // namespace vorl::directory
