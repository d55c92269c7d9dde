// message_decode.cc - a stored message walked as a MIME tree for display.
//
// The MIME walk reads the message through the caller's line reader; each
// part is announced, its header written field by field (address fields
// one address a call) and its body handed over as text lines or, for a
// leaf in a binary transfer encoding, as decoded blocks.  Parts are
// numbered depth first, containers included.  The header option files
// that trim the headers are tried once per process under the module's
// mutex and then only read.
//
// Interface (vorl/mailcrib/message_decode.h): MAILCRIB_message_decode.
// Diagnostics: none; 12 for a message whose structure cannot be read.

#include <strings.h>

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "vorl/address/parse.h"
#include "vorl/enqueue/settings.h"
#include "vorl/header/model.h"
#include "vorl/header/options.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_decode.h"
#include "vorl/mime/walk.h"
#include "vorl/os/mutex.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace {

// ---- the trimming options, once per process ----

OS_MUTEX trim_mutex;
he_header_options *trim_options = nullptr;
int32_t load_trim_options = 1;

const he_header_options *load_options() {
    os_lock_mutex(&trim_mutex);
    if (load_trim_options) {
        load_trim_options = 0;
        for (const char *name : {"VORL_TABLE:mailcrib_site_cgi_headers.opt", "VORL_TABLE:mailcrib_cgi_headers.opt"}) {
            vstring file{};
            file.length = static_cast<int32_t>(strlen(name));
            memcpy(file.body, name, static_cast<size_t>(file.length) + 1);
            const rp_replyval r = he_read_options_file(&file, &trim_options);
            if (r == RP_FOPN) continue;  // not there: the next name
            if (rp_isbad(r)) he_dispose_options(&trim_options);
            break;
        }
    }
    const he_header_options *options = trim_options;
    os_unlock_mutex(&trim_mutex);
    return options;
}

// ---- the state of one decoding ----

struct Decoding {
    void *passed_context;
    int32_t trim_headers;
    int32_t part_to_get;
    MAILCRIB_input_line_t input_line_adr;
    MAILCRIB_start_part_t start_part_adr;
    MAILCRIB_output_header_t output_header_adr;
    MAILCRIB_output_line_t output_line_adr;
    MAILCRIB_output_block_t output_block_adr;
    da_context *context = nullptr;
    encdec_type encdec_data{};
    int32_t level = 1;
    int32_t part_no = 0;  // parts walked so far
    int32_t istat = 0;    // first failure of an output callback
    bool wanted = false;  // the part being walked is shown
};

rp_replyval input_line(void *rcontext, bigvstring *line, da_flags *flags) {
    Decoding *d = static_cast<Decoding *>(rcontext);
    int32_t length = MAILCRIB_DECODE_LINE_MAX;
    da_flags f = 0;
    if (d->input_line_adr(d->passed_context, line->body, &length, &f) != 0) return RP_EOF;
    if (length < 0) length = 0;
    if (length > MAILCRIB_DECODE_LINE_MAX) length = MAILCRIB_DECODE_LINE_MAX;
    if (length == 0) {
        f = 0;
    }
    if (length == 0 || line->body[length - 1] != '\n') line->body[length++] = '\n';
    line->length = length;
    line->body[length] = '\0';
    *flags = f;
    return RP_OK;
}

// ---- the header ----

std::string_view field_name_of(const he_line_buffer *l, std::string_view *value) {
    const std::string_view text(l->ltext.body, static_cast<size_t>(l->ltext.length));
    if (l->ltype < HE_KNOWN_LABELS) {
        const headervstring &label = he_text_labels[l->ltype];
        *value = text;
        int32_t n = label.length;
        if (n > 0 && label.body[n - 1] == ':') --n;
        return {label.body, static_cast<size_t>(n)};
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        *value = {};
        return text;
    }
    *value = text.substr(colon + 1);
    return text.substr(0, colon);
}

// One address field: one call per address; the name only with the first.
int32_t write_addresses(Decoding *d, std::string_view name, const he_line_buffer *l, bool *wrote) {
    vstring host{};
    mm_local_hostname(&host);
    ap_address_list *list = ap_fixup_parse(&l->ltext, l->lover, 0, &host, &host, ap_null_fixup);
    int32_t st = 0;
    bool first = true;
    for (const ap_address_list *a = list; a != nullptr && st == 0; a = a->next) {
        const ap_mailbox *mbox = nullptr;
        if (a->elem != nullptr && a->elem->kind == ap_mailbox_kind) mbox = a->elem->un.mbx;
        else if (a->elem != nullptr && a->elem->un.grp != nullptr && a->elem->un.grp->list != nullptr)
            mbox = a->elem->un.grp->list->mbox;
        if (mbox == nullptr) continue;  // an empty group shows nothing
        vstring shown{}, mailto{};
        ap_mailbox_ref_to_vstring(&shown, mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN | AP_PART_PHRASE);
        ap_mailbox_ref_to_vstring(&mailto, mbox, FALSE, AP_PART_LOCAL | AP_PART_DOMAIN);
        const std::string_view field = first ? name : std::string_view{};
        st = d->output_header_adr(d->passed_context, field.data(), static_cast<int32_t>(field.size()), shown.body,
                                  shown.length, mailto.body, mailto.length, a->next != nullptr ? 1 : 0);
        first = false;
        *wrote = true;
    }
    ap_dispose_address_list(list);
    return st;
}

int32_t write_text_field(Decoding *d, std::string_view name, std::string_view value, const he_line_buffer *l,
                         bool *wrote) {
    *wrote = true;
    int32_t st = d->output_header_adr(d->passed_context, name.data(), static_cast<int32_t>(name.size()), value.data(),
                                      static_cast<int32_t>(value.size()), "", 0, 0);
    for (const bigvstringl *o = l->lover; o != nullptr && st == 0; o = o->link)
        st = d->output_header_adr(d->passed_context, "", 0, o->val.body, o->val.length, "", 0, 0);
    return st;
}

int32_t do_header(Decoding *d) {
    he_line_buffer **header = nullptr;
    boolean message = FALSE;
    if (rp_isbad(da_gheader(d->context, 1, &header, &message))) header = nullptr;
    if (header != nullptr && d->trim_headers) {
        const he_header_options *options = load_options();
        if (options != nullptr) he_apply_options(header, options);
    }
    bool wrote = false;
    int32_t st = 0;
    for (const he_line_buffer *l = header != nullptr ? header[he_weave_first] : nullptr; l != nullptr && st == 0;
         l = l->lwnex) {
        if (l->ltype >= HE_KNOWN_LABELS && l->ltext.length <= 0 && l->lover == nullptr) continue;  // no text at all
        std::string_view value;
        const std::string_view name = field_name_of(l, &value);
        const he_rewrite_codes code = he_rewrite_flags[l->ltype];
        st = code == rewrite_forward || code == rewrite_backward ? write_addresses(d, name, l, &wrote)
                                                                  : write_text_field(d, name, value, l, &wrote);
    }
    if (!wrote) d->output_header_adr(d->passed_context, "", 0, "", 0, "", 0, 0);
    return st;
}

// ---- bodies ----

void decoded_block(void *context, const bigvstring *line, int32_t) {
    Decoding *d = static_cast<Decoding *>(context);
    if (d->wanted && d->istat == 0) d->istat = d->output_block_adr(d->passed_context, line);
}

void decoded_line(void *context, const bigvstring *line, int32_t eol) {
    Decoding *d = static_cast<Decoding *>(context);
    if (!d->wanted || d->istat != 0) return;
    int32_t n = line->length;
    if (n > 0 && line->body[n - 1] == '\n') --n;
    if (n > 0 && line->body[n - 1] == '\r') --n;
    d->istat = d->output_line_adr(d->passed_context, line->body, n, eol ? 0 : DA_FLAG_NO_LINE_BREAK);
}

// The leaf's lines: decoded through encdec when decode is set (block or
// line writer), else handed over as they stand.
int32_t walk_leaf(Decoding *d, int32_t kind, content_encodings encoding) {
    const bool blocks = kind == MAILCRIB_PART_BLOCKS;
    const bool decode = blocks || (encoding >= 3 && encoding <= 20);
    if (decode)
        encdec_init(&d->encdec_data, FALSE, encoding, blocks ? encdec_term_NONE : encdec_term_CRLF, BIGVSTRING_CAPACITY,
                    nullptr);
    bigvstring line;
    da_flags flags = 0;
    rp_replyval r;
    while ((r = da_rtxt(d->context, &line, &flags, d, input_line)) == RP_OK) {
        const bool has_end = line.length > 0 && line.body[line.length - 1] == '\n';
        if (decode) {
            if (has_end) line.body[--line.length] = '\0';
            decode_bigvstring(&line, FALSE, d, blocks ? decoded_block : decoded_line, &d->encdec_data);
        } else if (d->wanted && d->istat == 0) {
            int32_t n = line.length;
            if (has_end && --n > 0 && line.body[n - 1] == '\r') --n;
            d->istat = d->output_line_adr(d->passed_context, line.body, n, has_end ? 0 : DA_FLAG_NO_LINE_BREAK);
        }
        if (d->istat != 0) return d->istat;
    }
    if (decode) {
        bigvstring empty{};
        decode_bigvstring(&empty, TRUE, d, blocks ? decoded_block : decoded_line, &d->encdec_data);
        if (d->istat != 0) return d->istat;
    }
    return r == RP_EOF ? 0 : MAILCRIB_ERR_BADMSGFILE;
}

bool is_word(const vstring &v, const char *word) {
    return static_cast<size_t>(v.length) == strlen(word) && strncasecmp(v.body, word, strlen(word)) == 0;
}

int32_t inner_decode(Decoding *d, da_part part, int32_t index);

int32_t walk_container(Decoding *d) {
    ++d->level;
    da_part inner;
    for (int32_t index = 1; da_down(d->context, d, input_line, &inner) == RP_OK; ++index) {
        if (int32_t st = inner_decode(d, inner, index); st != 0) return st;
        if (rp_isbad(da_up(d->context, d, input_line))) return MAILCRIB_ERR_BADMSGFILE;
    }
    --d->level;
    return 0;
}

int32_t inner_decode(Decoding *d, da_part part, int32_t index) {
    const int32_t part_no = ++d->part_no;
    const da_level *level = d->context->level_bottom;
    const content_encodings encoding = level->encoding;
    int32_t kind = MAILCRIB_PART_CONTAINER;
    if (part == da_part_monolithic) {
        const bool text = level->ctype.length <= 0 || is_word(level->ctype, "TEXT") ||
                          is_word(level->ctype, "message") || encoding < 0 || encoding <= 2;
        kind = text ? MAILCRIB_PART_LINES : MAILCRIB_PART_BLOCKS;
    }
    d->wanted = d->part_to_get == 0 || d->part_to_get == part_no;
    if (d->wanted) {
        if (int32_t st = d->start_part_adr(d->passed_context, part_no, level->ctype.body, level->ctype.length,
                                           level->csubtype.body, level->csubtype.length, kind, d->level, index);
            st != 0)
            return st;
        if (int32_t st = do_header(d); st != 0) return st;
    }
    return kind == MAILCRIB_PART_CONTAINER ? walk_container(d) : walk_leaf(d, kind, encoding);
}

}  // namespace

int32_t MAILCRIB_message_decode(void *passed_context, int32_t trim_headers, int32_t part_to_get,
                                MAILCRIB_input_line_t input_line_adr, MAILCRIB_start_part_t start_part_adr,
                                MAILCRIB_output_header_t output_header_adr, MAILCRIB_output_line_t output_line_adr,
                                MAILCRIB_output_block_t output_block_adr) {
    if (input_line_adr == nullptr || start_part_adr == nullptr || output_header_adr == nullptr ||
        output_line_adr == nullptr || output_block_adr == nullptr)
        return MAILCRIB_ERR_BADARG;
    Decoding d{passed_context, trim_headers, part_to_get, input_line_adr, start_part_adr,
               output_header_adr, output_line_adr, output_block_adr};
    if (rp_isbad(da_init(&d.context, nullptr, FALSE, 0))) return MAILCRIB_ERR_BADMSGFILE;
    d.context->brindle = 1;
    da_part part;
    int32_t st = rp_isgood(da_down(d.context, &d, input_line, &part)) ? inner_decode(&d, part, 1)
                                                                        : MAILCRIB_ERR_BADMSGFILE;
    if (st == 0 && rp_isbad(da_up(d.context, &d, input_line))) st = MAILCRIB_ERR_BADMSGFILE;
    da_end(&d.context);
    return st;
}
