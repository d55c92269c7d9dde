// lquery_filter.h - the search filter file of the LDAP query layer.
//
// The format and the expansion rules are described at the top of
// lquery_filter.cc.  lquery_read_filters reads a file once into a
// descriptor; lquery_filters gives, for a tag and a value, the filters of
// the first filter list of that tag whose value pattern matches, in file
// order, each expanded for the value with the escapes of RFC 4515.
#ifndef VORL_DIRECTORY_LQUERY_FILTER_H
#define VORL_DIRECTORY_LQUERY_FILTER_H

#include <regex.h>

#include <string>
#include <string_view>
#include <vector>

#include "vorl/directory/lquery.h"

// One filter of a list: its template, description and scope (the
// LDAP_SCOPE_* numbers: 0 base, 1 one level, 2 subtree).
struct lquery_filter_info {
    std::string filter;
    std::string desc;
    int scope = 2;
};

// One filter list: the tag it was read under, its value pattern (a POSIX
// extended regular expression, compiled), the delimiters that split a
// value into words, and its filters.
struct lquery_filter_list {
    std::string tag;
    std::string pattern;
    regex_t re{};
    std::string delims;
    std::vector<lquery_filter_info> filters;
};

struct lquery_filter_desc {
    std::vector<lquery_filter_list *> lists;
    ~lquery_filter_desc();
};

namespace vorl::directory {

// A filter expanded for a value.
struct expanded_filter {
    std::string filter;
    std::string desc;
    int scope;
};

// Reads filter file text into a new descriptor; null with *error (the
// line number and what is wrong) when the text is not a filter file.
lquery_filter_desc *lquery_parse_filters(std::string_view text, std::string *error);

// Reads the file name; null with *error when it cannot be read or parsed.
lquery_filter_desc *lquery_read_filters(const char *name, std::string *error);

// The filters of tag for value (empty: the tag has no list whose pattern
// matches the value).
std::vector<expanded_filter> lquery_filters(const lquery_filter_desc *d, std::string_view tag,
                                            std::string_view value);

// Expands template for value split at delims: %v the whole value, %v1 to
// %v9 one word, %vN- the words from N on and %vN-M the words N to M
// (joined by blanks), %v$ the last word, a "%" before anything else the
// character after it; each inserted text escaped as RFC 4515 says.
std::string lquery_expand_filter(std::string_view tmpl, std::string_view value, std::string_view delims);

// value with "*", "(", ")", "\" and NUL written as "\2a", "\28", "\29",
// "\5c" and "\00" (RFC 4515).
std::string lquery_escape_value(std::string_view value);

}  // namespace vorl::directory

#endif
