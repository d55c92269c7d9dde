// dir_internal.h - what the modules of the directory channel share: texts
// of the counted strings, option lookups by domain, the choice-line chain
// under construction and the three lookup methods.
#ifndef VORL_DIRECTORY_DIR_INTERNAL_H
#define VORL_DIRECTORY_DIR_INTERNAL_H

#include <string>
#include <string_view>
#include <vector>

#include "vorl/directory/directory.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

namespace vorl::directory {

inline std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)};
}
// Sets v to text, cut at the vstring capacity (and at limit when given).
void set_text(vstring *v, std::string_view text, size_t limit = VSTRING_CAPACITY);
bool same_text_nocase(std::string_view a, std::string_view b);

// The channel name of the context's directory channel (up to the first
// blank or NUL of its 32 characters).
std::string channel_name(const dir_context *context);

// Option lookups in a channel option list: the key "domain_KEY" first,
// then KEY alone (with_domain false: KEY alone).  False when neither is set
// (or, for the number, is no number).
bool option_text(option *list, std::string_view domain, const char *key, std::string *value,
                 bool with_domain = true);
bool option_number(option *list, std::string_view domain, const char *key, int32_t *value,
                   bool with_domain = true);

// The choice lines of one conversion, kept in order until they are handed
// to the caller as a plain chain of bigvstringl nodes.
class ChoiceLines {
  public:
    ChoiceLines() = default;
    ChoiceLines(const ChoiceLines &) = delete;
    ChoiceLines &operator=(const ChoiceLines &) = delete;
    ~ChoiceLines();
    // Appends one line (cut at 8192 characters); false when memory is short.
    bool add(std::string_view line);
    // Appends a chain made elsewhere (the CCSO lines), taking it over.
    void adopt(bigvstringl *chain);
    bool empty() const { return head_ == nullptr; }
    // Ends the last line with a line feed (database and LDAP lines).
    void end_last_line();
    // Hands the chain over; the object is empty afterwards.
    bigvstringl *release();

  private:
    bigvstringl *head_ = nullptr, *tail_ = nullptr;
};

// What one conversion knows while it runs.
struct Conversion {
    dir_context *context;
    dir_open_db *db;
    option *options;                  // the channel's option list (may be null)
    int32_t debug;
    bool in_dir_chan;
    std::string local_part;           // variant 1, the local part as rendered
    std::string plain_local;          // the local part without quoting
    std::vector<std::string> variants;
    vstring *result;
    vstring *reason;
    ChoiceLines lines;
    // The reason of an ambiguous lookup and the status it gives under the
    // context's INLINE_AMBIGUOUS.
    int32_t ambiguous(std::string_view why);
};

// Method 2.  Opening: 1 ready, -1 failure.  Lookup: the conversion's result.
int32_t ldap_open(Conversion &c);
int32_t ldap_lookup(Conversion &c);
void ldap_close(dir_open_db *db);

// Method 4.
int32_t ccso_open(Conversion &c);
int32_t ccso_lookup(Conversion &c);
void ccso_close(dir_open_db *db);

}  // namespace vorl::directory

#endif
