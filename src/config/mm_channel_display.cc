// mm_channel_display.cc - a channel record shown as lines for people.
//
// mm_display_channel writes one line per call, driven by a state number
// the caller keeps: 0 the name line, 1 to 4 description and filters, 5 to
// 14 the ten flag groups written as upper-case channel keywords, 15 to 40
// the other settings, several only when set.  Every line starts with a
// 25-character label: its words padded with blanks to 23 characters, then
// "= ".  A state whose condition fails writes nothing and the same call
// goes on; the call that finds no state left sets the state to 0 and
// leaves the buffer as it was.  The address test command of the SMTP
// server writes these lines to its client.
//
// bangoverpercent is shown by the keyword that stores each value (0, 3,
// 4, 7, 28), so that what is shown reads back as the same setting.
//
// A line longer than a vstring holds is cut at VSTRING_CAPACITY.
//
// Interface: mm_display_channel (vorl/config/channel.h).
// Diagnostics: none.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "vorl/config/channel.h"
#include "vorl/config/pool.h"

namespace vorl::config {

namespace {

// Must match the highest case in write_state. The loop in mm_display_channel stops here, so a case
// with a larger number would not be reached until this is raised.
constexpr int32_t kLastState = 40;
// The longest label in use, "channel rightslist ids", has 22 characters, so at least one blank
// always comes before the "= ".
constexpr int32_t kLabelWords = 23;

// One line being built; silently cut at the capacity of a vstring.
struct display_line {
    // Holds no terminator and starts uninitialised; only the first length bytes are valid. length
    // never exceeds VSTRING_CAPACITY, which add relies on when it works out the room left.
    char text[VSTRING_CAPACITY];
    int32_t length = 0;

    void add(std::string_view s) {
        // Cannot go negative because length stays within the capacity. Once the line is full, room
        // is 0 and further calls add nothing; a cut can fall in the middle of a keyword or number.
        size_t room = static_cast<size_t>(VSTRING_CAPACITY - length);
        size_t n = s.size() < room ? s.size() : room;
        memcpy(text + length, s.data(), n);
        length += static_cast<int32_t>(n);
    }
    void add_number(int64_t v) {
        // The longest 64-bit value takes 20 characters with its sign, so 24 bytes also hold the
        // NUL and snprintf never truncates.
        char digits[24];
        int n = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v));
        add(std::string_view(digits, static_cast<size_t>(n)));
    }
    // Has to be the first thing written to a line, because the padding counts from the start of
    // the text and not from where the label began. "channel" is 7 characters, gets 16 blanks, then
    // "= ". The padding is stored without a capacity check, so VSTRING_CAPACITY must be at least
    // 23.
    void label(std::string_view words) {
        add(words);
        while (length < kLabelWords) text[length++] = ' ';
        add("= ");
    }
    void add_pool(int32_t index) {
        vstring s;
        // The length this call leaves in s is used as it is, without the clamping that write_state
        // gives to strings held in the record itself.
        mm_get_pool_string(&s, index);
        add(std::string_view(s.body, static_cast<size_t>(s.length)));
    }
    // A channel-name field up to its first blank or NUL.
    void add_code(const ch_chancode code) {
        // The bound below uses the size of the type because an array parameter is really a
        // pointer, and sizeof code would give the pointer's size. A name that fills the whole
        // field, with no blank or NUL, ends at that bound.
        size_t n = 0;
        while (n < sizeof(ch_chancode) && code[n] != ' ' && code[n] != '\0') ++n;
        add(std::string_view(code, n));
    }
};

// The word a value is written as; nothing for a value not listed.
struct word {
    int32_t value;
    const char *text;
};

// The first match wins. An unlisted value leaves no trace in the line, so a missing keyword can
// mean that the record holds a value outside the table. Words carry their own trailing blank where
// more text may follow.
void pick(display_line &out, int32_t value, std::initializer_list<word> words) {
    for (const word &w : words)
        if (w.value == value) {
            out.add(w.text);
            return;
        }
}

// Anything other than 0 counts as on, including negative values, so a masked bit can be passed
// without first reducing it to 0 or 1.
void either(display_line &out, int32_t on, const char *yes, const char *no) { out.add(on != 0 ? yes : no); }

// Appends the keywords of one group after the label that write_state has already written. Group
// numbers are the state minus 5.
void flag_group(display_line &out, int group, const mm_channel *c) {
    switch (group) {
    case 0:
        pick(out, c->direction, {{0, "BIDIRECTIONAL "}, {1, "MASTER_ONLY "}, {2, "SLAVE_ONLY "}});
        pick(out, c->multiplicity, {{0, "SINGLE "}, {1, "MULTIPLE "}, {2, "SINGLE_SYSTEM "}});
        pick(out, c->immediate,
             {{0, "IMMEDIATE "}, {1, "IMMNONURGENT "}, {2, "IMMNORMAL "}, {3, "IMMURGENT "}, {4, "PERIODIC "}});
        either(out, c->service_all, "SERVICEALL", "NOSERVICEALL");
        break;
    case 1:
        // Without SMTP the mx, ident and ehlo keywords are left out, but opertype is still
        // written. With smtp 4, mx 1, ident 6, ehlo 1 and opertype 1 the text is "SMTP MX
        // IDENTNONE EHLO SUBMIT".
        if (c->smtp == 0) {
            out.add("NOSMTP ");
        } else {
            pick(out, c->smtp,
                 {{1, "SMTP_CRLF "}, {2, "SMTP_CR "}, {3, "SMTP_LF "}, {4, "SMTP "}, {5, "LMTP_CRLF "},
                  {6, "LMTP_CR "}, {7, "LMTP_LF "}, {8, "LMTP "}});
            pick(out, c->mx, {{0, "DEFAULTMX "}, {1, "MX "}, {2, "NOMX "}, {3, "RANDOMMX "}, {4, "NODNS "}});
            pick(out, c->ident,
                 {{0, "IDENTNONESYMBOLIC "}, {2, "IDENTMIBSYMBOLIC "}, {3, "IDENTNONENUMERIC "},
                  {5, "IDENTMIBNUMERIC "}, {6, "IDENTNONE "}, {8, "IDENTMIB "}, {9, "IDENTNONELIMITED "},
                  {11, "IDENTMIBLIMITED "}});
            // The refusing settings are negative here; 0 is not listed and shows no keyword.
            pick(out, c->ehlo, {{1, "EHLO "}, {2, "CHECKEHLO "}, {-2, "REFUSEEHLO "}, {-1, "NOEHLO "}});
        }
        pick(out, c->opertype, {{0, "DEFAULT"}, {1, "SUBMIT"}, {2, "RELAY"}, {3, "PASSTHROUGH"}});
        break;
    case 2:
        pick(out, c->sendpost, {{0, "NOSENDPOST "}, {1, "ERRSENDPOST "}, {2, "COPYSENDPOST "}, {4, "SENDPOST "}});
        pick(out, c->warnpost, {{0, "NOWARNPOST "}, {1, "ERRWARNPOST "}, {2, "COPYWARNPOST "}, {4, "WARNPOST "}});
        either(out, c->sendhead, "POSTHEADONLY ", "POSTHEADBODY ");
        pick(out, c->headerinc, {{0, "HEADERINC "}, {1, "HEADERBOTTOM "}, {2, "HEADEROMIT "}});
        either(out, c->exproute, "EXPROUTE ", "NOEXPROUTE ");
        break;
    case 3:
        either(out, c->logging, "LOGGING ", "NOLOGGING ");
        either(out, c->grey, "GREY ", "NOGREY ");
        pick(out, c->restricted_encoding, {{0, "NORESTRICTED "}, {1, "RESTRICTED "}, {2, "UNRESTRICTED "}});
        break;
    case 4:
        pick(out, c->eightbit, {{0, "SEVENBIT "}, {1, "EIGHTBIT "}, {2, "EIGHTNEGOTIATE "}, {3, "EIGHTSTRICT "}});
        either(out, c->headertrim, "HEADERTRIM ", "NOHEADERTRIM ");
        either(out, c->headerread, "HEADERREAD ", "NOHEADERREAD ");
        either(out, c->rules, "RULES ", "NORULES ");
        either(out, c->in_line, "INLINE ", "NOINLINE ");
        break;
    case 5:
        // These settings have no keyword for the off state. With none of them set and period at 1,
        // the line is still shown and consists of the label alone.
        if (c->multigate != 0) out.add("MULTIGATE ");
        if (c->master_debug != 0) out.add("MASTER_DEBUG ");
        if (c->slave_debug != 0) out.add("SLAVE_DEBUG ");
        // 1 is the value left unsaid; others, 0 included, are written as "PERIOD n". The number
        // has no trailing blank, so it has to stay last in the group.
        if (c->period != 1) {
            out.add("PERIOD ");
            out.add_number(c->period);
        }
        break;
    case 6:
        either(out, c->nolocaluser, "NOLOCALUSER ", "LOCALUSER ");
        if (c->x_env_to != 0) out.add("X_ENV_TO ");
        pick(out, c->bangoverpercent,
             {{0, "NOBANGORPERCENT "}, {3, "PERCENTONLY "}, {4, "BANGONLY "}, {7, "NOBANGOVERPERCENT "},
              {28, "BANGOVERPERCENT "}});
        pick(out, c->dreceipts, {{0, "REPORTHEADER "}, {1, "REPORTNOTARY "}, {2, "REPORTSUPPRESS "}, {3, "REPORTBOTH "}});
        // The number ends the line without a blank, so a keyword added to this group belongs
        // before it.
        if (c->expandlimit != MM_NO_LIMIT) {
            out.add("EXPANDLIMIT ");
            out.add_number(c->expandlimit);
        }
        break;
    case 7:
        pick(out, c->switch_, {{0, "NOSWITCHCHANNEL "}, {1, "ALLOWSWITCHCHANNEL "}, {2, "SWITCHCHANNEL "}});
        // Three-way setting: positive and negative values each have a keyword, and 0 shows
        // neither.
        if (c->remhost > 0) out.add("REMOTEHOST ");
        if (c->remhost < 0) out.add("NOREMOTEHOST ");
        either(out, c->datefour, "DATEFOUR ", "DATETWO ");
        either(out, c->dayofweek, "DAYOFWEEK ", "NODAYOFWEEK ");
        break;
    case 8:
        either(out, c->defragment, "DEFRAGMENT ", "NODEFRAGMENT ");
        pick(out, c->exquota, {{0, "NOEXQUOTA "}, {1, "HOLDEXQUOTA "}, {2, "EXQUOTA "}});
        either(out, c->reverse, "REVERSE ", "NOREVERSE ");
        either(out, c->convert_octet_stream, "CONVERT_OCTET_STREAM ", "NOCONVERT_OCTET_STREAM ");
        break;
    // Reached for group 9, which is state 14.
    default:
        either(out, c->brindle, "BRINDLE ", "NOBRINDLE ");
        // Only this one bit decides the keyword; other bits set in the field do not affect the
        // line.
        either(out, c->interpret_encoding & MM_INTERPRET_ENCODING, "INTERPRETENCODING ", "IGNOREENCODING ");
        either(out, c->suppressfinal, "SUPPRESSFINAL ", "INCLUDEFINAL ");
        either(out, c->receivedfrom, "RECEIVEDFROM ", "NORECEIVEDFROM ");
        either(out, c->logicaldisk, "LOGICALDISK ", "NOLOGICALDISK ");
        pick(out, c->validatelocal,
             {{0, "VALIDATELOCALNONE "}, {1, "VALIDATELOCALSYSTEM "}, {2, "VALIDATELOCALPROFILE "},
              {3, "VALIDATELOCALMAILCRIB "}, {4, "VALIDATELOCALDROVENEX "}, {5, "VALIDATELOCALEXTERNAL "}});
        pick(out, c->etrn,
             {{1, "BLOCKETRN "}, {2, "SILENTETRN "}, {3, "ALLOWETRN "}, {4, "DOMAINETRN "}, {5, "DISABLEETRN "}});
        pick(out, c->turn, {{0, "NOTURN"}, {1, "TURN_IN"}, {2, "TURN_OUT"}, {3, "TURN"}});
        break;
    }
}

// Appends one character set as "(digit) name index ". With digit 7, a pool text of US-ASCII and
// index 3 it adds "(7) US-ASCII 3 ". A name index of 0 or less adds nothing, so the caller can
// pass both sets without testing each.
void add_charset(display_line &out, char digit, const mm_charset &set) {
    if (set.name <= 0) return;
    // Not NUL-terminated, so its length must be given explicitly; sizeof is exactly the four
    // characters.
    const char open[] = {'(', digit, ')', ' '};
    out.add(std::string_view(open, sizeof open));
    out.add_pool(set.name);
    out.add(" ");
    out.add_number(set.index);
    out.add(" ");
}

// The first 0 ends the row, and values after it are not shown: a row starting 3, 6, 0 gives "3 6
// ". A row without a 0 is written in full.
void add_notices(display_line &out, const int32_t (&row)[MM_NOTICE_COUNT]) {
    for (int32_t v : row) {
        if (v == 0) break;
        out.add_number(v);
        out.add(" ");
    }
}

// Writes the line of state s into out; false when its condition fails.
bool write_state(int32_t s, const mm_channel *c, int32_t format, display_line &out) {
    static constexpr const char *kFlagLabels[10] = {
        "channel flags #0", "channel flags #1", "channel flags #2", "channel flags #3", "channel flags #4",
        "channel flags #5", "channel flags #6", "channel flags #7", "channel flags #8", "channel flags #9"};
    static constexpr const char *kQueueLabels[4] = {"channel queue 0 name", "channel queue 1 name",
                                                    "channel queue 2 name", "channel queue 3 name"};
    // The flag states are handled before the switch and always produce a line. State 7, for
    // example, takes label "channel flags #2" and group 2.
    if (s >= 5 && s <= 14) {
        out.label(kFlagLabels[s - 5]);
        flag_group(out, s - 5, c);
        return true;
    }
    // States 29 to 32 stand for queue entries 0 to 3. Only 0 counts as unset here, while pool_line
    // also skips negative indexes.
    if (s >= 29 && s <= 32) {
        if (c->queue[s - 29] == 0) return false;
        out.label(kQueueLabels[s - 29]);
        out.add_pool(c->queue[s - 29]);
        return true;
    }
    // A pool text shown under label when the index is set.
    auto pool_line = [&out](const char *label, int32_t index) {
        if (index <= 0) return false;
        out.label(label);
        out.add_pool(index);
        return true;
    };
    // The caller decides whether the number is shown, because the tests differ: some settings need
    // at least 1, while addrsperfile is shown unless it equals MM_NO_LIMIT.
    auto number_line = [&out](const char *label, int32_t value, bool shown) {
        if (!shown) return false;
        out.label(label);
        out.add_number(value);
        return true;
    };
    switch (s) {
    case 0: {
        static constexpr const char *kNameLabels[3] = {"channel", "forward channel", "backward channel"};
        // Only the low two bits of format choose the label, so 5 gives "forward channel". Bits
        // worth 3 have no label; the name line is then skipped and the call moves on to the
        // description.
        if ((format & 3) == 3) return false;
        out.label(kNameLabels[format & 3]);
        out.add_code(c->chancode);
        return true;
    }
    // States 1 to 4 do not test the index, so their lines appear even when the setting is 0.
    case 1:
        out.label("channel description");
        out.add_pool(c->description);
        return true;
    case 2:
        out.label("channel user filter");
        out.add_pool(c->sieve);
        return true;
    case 3:
        out.label("dest channel filter");
        out.add_pool(c->destinationsieve);
        return true;
    case 4:
        out.label("source channel filter");
        out.add_pool(c->sourcesieve);
        return true;
    case 15: {
        int32_t n = c->sendetrn.length;
        if (n <= 0) return false;
        // Keeps the read inside body should the stored length be larger than the string can hold.
        if (n > SHORTVSTRING_CAPACITY) n = SHORTVSTRING_CAPACITY;
        out.label("etrn to send");
        out.add(std::string_view(c->sendetrn.body, static_cast<size_t>(n)));
        return true;
    }
    case 16:
        return pool_line("defaulthost", c->defaulthost);
    case 17:
        return pool_line("returnaddress", c->returnaddress);
    case 18:
        return pool_line("returnpersonal", c->returnpersonal);
    case 19:
        // One named set is enough for the line; add_charset leaves out the other.
        if (c->charset7.name <= 0 && c->charset8.name <= 0) return false;
        out.label("text/plain charset def");
        add_charset(out, '7', c->charset7);
        add_charset(out, '8', c->charset8);
        return true;
    case 20:
        return pool_line("last resort host", c->lastresort);
    case 21:
        return number_line("linelength", c->linelength, c->linelength >= 1);
    case 22:
        return number_line("addrsperjob", c->addrsperjob, c->addrsperjob >= 1);
    case 23:
        return number_line("filesperjob", c->filesperjob, c->filesperjob >= 1);
    case 24:
        return number_line("addrsperfile", c->addrsperfile, c->addrsperfile != MM_NO_LIMIT);
    case 25:
    case 26:
        out.label(s == 25 ? "channel env addr type" : "channel hdr addr type");
        pick(out, s == 25 ? c->envelope_address_type : c->header_address_type,
             {{0, "SOURCEROUTE "}, {1, "PERCENTS "}, {2, "BANGSTYLE "}});
        return true;
    // Unlike the etrn string, an empty or negative length does not drop the line; it shows the
    // bare label. The after parameter in state 33 behaves the same way.
    case 27: {
        int32_t n = c->official_hostname.length;
        if (n < 0) n = 0;
        if (n > VSTRING_CAPACITY) n = VSTRING_CAPACITY;
        out.label("channel official host");
        out.add(std::string_view(c->official_hostname.body, static_cast<size_t>(n)));
        return true;
    }
    case 28:
        return pool_line("channel local alias", c->local_alias);
    case 33: {
        int32_t n = c->after.length;
        if (n < 0) n = 0;
        if (n > SHORTVSTRING_CAPACITY) n = SHORTVSTRING_CAPACITY;
        out.label("channel after param");
        out.add(std::string_view(c->after.body, static_cast<size_t>(n)));
        return true;
    }
    case 34:
        return pool_line("channel daemon name", c->daemon);
    case 35:
        out.label("channel user name");
        out.add_code(c->user);
        return true;
    case 36:
    case 37:
    case 38: {
        static constexpr const char *kNoticeLabels[3] = {"urgentnotices", "normalnotices", "nonurgentnotices"};
        // Ties each state to its row by constant, so the order of the lines does not depend on how
        // the rows are laid out in notices. State 37 reads MM_NORMAL_ROW.
        static constexpr int kRows[3] = {MM_URGENT_ROW, MM_NORMAL_ROW, MM_NON_URGENT_ROW};
        out.label(kNoticeLabels[s - 36]);
        add_notices(out, c->notices[kRows[s - 36]]);
        return true;
    }
    case 39:
        out.label("channel rightslist ids");
        for (const ch_chancode &id : c->ids[required_list]) {
            // Empty entries are skipped rather than ending the list, so ids after a gap are still
            // shown. The label is written even if no id is found.
            if (id[0] == ' ' || id[0] == '\0') continue;
            out.add_code(id);
            out.add(" ");
        }
        return true;
    case 40:
        return pool_line("interface address", c->interfaceaddress);
    default:
        return false;
    }
}

}  // namespace

}  // namespace vorl::config

// Start with *state at 0 and call again until it comes back as 0; a nonzero state means buffer
// holds a new line. Nothing is remembered between calls except *state, so chan and format should
// stay the same through one listing. The pointer passed in is returned.
extern "C" VORL_API int32_t *mm_display_channel(int32_t *state, const mm_channel *chan, int32_t format,
                                                vstring *buffer) {
    if (state == nullptr) return state;
    // Bad arguments look like the end of the listing: the state becomes 0 and buffer is not
    // touched, so a caller's loop stops.
    if (chan == nullptr || buffer == nullptr || *state < 0) {
        *state = 0;
        return state;
    }
    // Goes on until a state yields a line. Called with state 15, an empty etrn string and a
    // defaulthost set, it writes the state 16 line and leaves 17. After the line of state 40 the
    // state is 41, so the next call skips the loop and reports the end.
    for (int32_t s = *state; s <= vorl::config::kLastState; ++s) {
        // Built afresh for each state, since label needs an empty line to pad correctly.
        vorl::config::display_line line;
        if (!vorl::config::write_state(s, chan, format, line)) continue;
        memcpy(buffer->body, line.text, static_cast<size_t>(line.length));
        // A line cut at the capacity puts this NUL at body[VSTRING_CAPACITY], so body must have
        // one byte beyond the capacity. The NUL is not counted in length.
        buffer->body[line.length] = '\0';
        buffer->length = line.length;
        *state = s + 1;
        return state;
    }
    *state = 0;
    return state;
}
