// he_write.cc - the header writer: ordering, trimming, supplying and
// writing the lines of a header.
//
// Interface (writer.h): he_write_aligned_header, he_write_trimmed_header,
// he_write_decoded_header, he_header_trimmed_to_ps; internally
// he_write_header_internal, the engine behind all four.
//
// The engine works on a private copy of the 505 list heads.  It runs one
// pass per precedence from the record's lowest to its highest (0 alone
// without a record); a pass walks he_output_order and handles each type
// whose precedence is the pass's.  A type writes its lines, then its FILL
// texts (only when the header has no line of it), then its ADD texts,
// while MAXCHARS, MAXIMUM and MAXLINES allow; lines past CUTLINES are
// consumed unwritten.  A grouped type writes one line per pass, and the
// pass repeats while a grouped type has lines left, its counters starting
// again; any other type drops what it did not write.  EUDORA joins all
// lines of a type into one (after ", " when 2, forced for address types;
// after a blank otherwise).
//
// One header line becomes: its numeric prefix, its label (or the first
// RELABEL text and a colon; none for a catch-all line), blanks up to the
// label alignment or one, and its text folded (he_write_fold.cc).  An
// output line has CR, LF and NUL turned into blanks and its trailing blanks
// and tabs removed; an empty one is not written; the rest end in LF and go
// to the callback, the chain or the PostScript drawing.  loffs takes where
// the value starts in the written header, lsize its length on the first
// output line.
//
// Diagnostics: the first reply value of 128 or more from a line output
// ends the writing and is returned; otherwise 9.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "header/he_write_internal.h"
#include "vorl/header/encoded_words.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::header {
namespace {

// The chain form's line writer, never called.
rp_replyval he_write_line_dummy(void *, const bigvstring *, da_flags) { return 201; }

bool is_address_type(he_rewrite_codes code) {
    return code == rewrite_forward || code == rewrite_backward || code == rewrite_forw_env ||
           code == rewrite_back_env;
}

struct TypeSettings {
    int32_t precedence = 0;
    int32_t maximum = HE_NO_LIMIT, maxlines = HE_NO_LIMIT, cutlines = HE_NO_LIMIT, maxchars = HE_NO_LIMIT;
    bool group = false;
    int32_t eudora = 0;
    int32_t emphasis = 0;
    int line_length = 80;
    const vstringl *relabel = nullptr;
    bool structured = false;
};

struct TypeCounters {
    int64_t lines = 0, olines = 0, chars = 0;
    bool stop = false;  // MAXCHARS cut a text: no further line
};

// Texts a line's parts point into, owned until the line is written.
struct PartStore {
    std::vector<std::unique_ptr<bigvstring>> texts;
    std::vector<bigvstringl *> chains;
    std::vector<std::unique_ptr<std::string>> strings;
    ~PartStore() {
        for (bigvstringl *&c : chains) dispose_bigvstringl_list(&c);
    }
};

class Writer {
  public:
    explicit Writer(const WriteRequest &rq) : rq_(rq), ps_{rq.size, rq.spacing, rq.x, rq.y, rq.page_length} {
        for (int t = 0; t < HE_LINE_TYPES; t++) remaining_[t] = rq.first ? rq.first[t] : nullptr;
        const he_header_options *o = rq.options;
        for (int t = 0; t < HE_LINE_TYPES; t++) {
            fill_[t] = o ? o->headers[t].fillin : nullptr;
            add_[t] = o ? o->headers[t].addin : nullptr;
        }
    }
    ~Writer() {
        if (map_) {
            ch_dispose_map(map_);
            std::free(map_);
        }
    }

    rp_replyval run() {
        if (rq_.method == WriteMethod::chain) *rq_.current_first = *rq_.current_last = nullptr;
        if (rq_.method == WriteMethod::postscript) {
            rp_replyval r = he_ps_begin(ps_, rq_.hcontext1, rq_.write_line);
            if (rp_isbad(r)) return r;
        }
        int32_t lo = rq_.options ? std::min(rq_.options->minprec, 0) : 0;
        int32_t hi = rq_.options ? std::max(rq_.options->maxprec, 0) : 0;
        for (int64_t prec = lo; prec <= hi; prec++) {
            bool again = true;
            while (again) {
                again = false;
                for (int i = 0; i < HE_LINE_TYPES; i++) {
                    rp_replyval r = write_type(he_output_order[i], static_cast<int32_t>(prec), &again);
                    if (rp_isbad(r)) return r;
                }
            }
        }
        if (rq_.method == WriteMethod::postscript) return he_ps_end(rq_.hcontext1, rq_.write_line);
        return 9;
    }

  private:
    TypeSettings settings(he_line_types t, int32_t prec) const {
        TypeSettings s;
        s.line_length = rq_.line_length;
        s.structured = he_rewrite_flags[t] != no_rewriting && he_rewrite_flags[t] != rewrite_text;
        if (!rq_.options) {
            s.precedence = prec;
            return s;
        }
        const he_header_display &d = rq_.options->headers[t];
        s.precedence = d.precedence;
        s.maximum = d.maximum;
        s.maxlines = d.maxlines;
        s.cutlines = d.cutlines;
        s.maxchars = d.maxchars;
        s.group = d.group;
        s.eudora = d.eudora > 0 && is_address_type(he_rewrite_flags[t]) ? 2 : d.eudora;
        s.emphasis = d.emphasis;
        if (d.linelength >= 1) s.line_length = d.linelength;
        s.relabel = d.relabel;
        return s;
    }

    bool pending(he_line_types t) const { return remaining_[t] || fill_[t] || add_[t]; }

    rp_replyval write_type(he_line_types t, int32_t prec, bool *again) {
        if (!pending(t)) return 9;
        TypeSettings s = settings(t, prec);
        if (s.precedence != prec) return 9;
        TypeCounters n;
        if (rq_.first && rq_.first[t]) fill_[t] = nullptr;
        while (pending(t)) {
            if (n.stop || n.chars >= s.maxchars || n.lines >= s.maximum || n.olines >= s.maxlines) break;
            bool skip = n.olines >= s.cutlines;
            if (remaining_[t]) {
                he_line_buffer *line = remaining_[t];
                if (!skip) {
                    rp_replyval r = write_line(t, s, &n, line, nullptr);
                    if (rp_isbad(r)) return r;
                }
                remaining_[t] = s.eudora > 0 ? nullptr : line->lnext;
            } else {
                vstringl *&list = fill_[t] ? fill_[t] : add_[t];
                const vstringl *text = list;
                list = list->link;
                if (!skip) {
                    std::string expanded;
                    if (!he_expand_fill(text->val, rq_.options, rq_.first, &expanded)) continue;
                    rp_replyval r = write_line(t, s, &n, nullptr, &expanded);
                    if (rp_isbad(r)) return r;
                }
            }
            n.lines++;
            if (s.group && pending(t)) {
                *again = true;
                return 9;
            }
        }
        remaining_[t] = nullptr;
        fill_[t] = add_[t] = nullptr;
        return 9;
    }

    // Appends a text and its chain as parts, decoded when asked.
    void add_text(std::vector<std::string_view> *parts, PartStore *store, const bigvstring *text,
                  const bigvstringl *chain) {
        if (rq_.decode_header) {
            auto dst = std::make_unique<bigvstring>();
            bigvstringl *dstl = nullptr;
            boolean copied = FALSE;
            he_decode_bigvstring(text, chain, dst.get(), &dstl, rq_.charset_name_1, rq_.charset_name_2, &copied,
                                 0, &map_);
            if (copied) {
                text = dst.get();
                chain = dstl;
                store->texts.push_back(std::move(dst));
                store->chains.push_back(dstl);
            }
        }
        parts->emplace_back(text->body, static_cast<size_t>(std::max(text->length, 0)));
        for (const bigvstringl *c = chain; c; c = c->link)
            parts->emplace_back(c->val.body, static_cast<size_t>(std::max(c->val.length, 0)));
    }

    // An expanded text as a bigvstring and chain, for the decoder.
    void add_string(std::vector<std::string_view> *parts, PartStore *store, const std::string &s) {
        if (!rq_.decode_header) {
            store->strings.push_back(std::make_unique<std::string>(s));
            parts->emplace_back(*store->strings.back());
            return;
        }
        auto head = std::make_unique<bigvstring>();
        bigvstringl *chain = nullptr, *last = nullptr;
        size_t n = std::min(s.size(), static_cast<size_t>(BIGVSTRING_CAPACITY));
        std::memcpy(head->body, s.data(), n);
        head->length = static_cast<int32_t>(n);
        for (size_t at = n; at < s.size(); at += BIGVSTRING_CAPACITY) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            node->link = nullptr;
            node->prev = nullptr;
            size_t k = std::min(s.size() - at, static_cast<size_t>(BIGVSTRING_CAPACITY));
            std::memcpy(node->val.body, s.data() + at, k);
            node->val.length = static_cast<int32_t>(k);
            (last ? last->link : chain) = node;
            last = node;
        }
        store->chains.push_back(chain);
        add_text(parts, store, head.get(), chain);
        store->texts.push_back(std::move(head));
    }

    std::string lead_of(he_line_types t, const TypeSettings &s, const he_line_buffer *line) const {
        std::string lead;
        if (line && line->lpref >= 0) lead = std::to_string(line->lpref);
        if (static_cast<int>(t) >= HE_KNOWN_LABELS) return lead;
        if (s.relabel) {
            lead.append(s.relabel->val.body, static_cast<size_t>(std::max(s.relabel->val.length, 0)));
            lead.push_back(':');
        } else {
            lead.append(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length));
        }
        size_t align = static_cast<size_t>(std::clamp(rq_.label_alignment, 0, 4096));
        if (lead.size() < align) lead.append(align + 1 - lead.size(), ' ');
        else lead.push_back(' ');
        return lead;
    }

    rp_replyval write_line(he_line_types t, const TypeSettings &s, TypeCounters *n, he_line_buffer *line,
                           const std::string *text) {
        PartStore store;
        // The parts' vector is the writer's, emptied for each line, so that
        // its room is allocated once per header.
        std::vector<std::string_view> &parts = parts_;
        parts.clear();
        if (line) {
            add_text(&parts, &store, &line->ltext, line->lover);
            for (const he_line_buffer *more = s.eudora > 0 ? line->lnext : nullptr; more; more = more->lnext) {
                parts.emplace_back(s.eudora == 2 ? ", " : " ");
                add_text(&parts, &store, &more->ltext, more->lover);
            }
        } else {
            add_string(&parts, &store, *text);
        }
        int64_t total = 0;
        for (auto p : parts) total += static_cast<int64_t>(p.size());
        if (n->chars + total > s.maxchars) {
            int64_t keep = std::max<int64_t>(s.maxchars - n->chars, 1);
            for (auto &p : parts) {
                size_t k = static_cast<size_t>(std::min<int64_t>(keep, static_cast<int64_t>(p.size())));
                p = p.substr(0, k);
                keep -= static_cast<int64_t>(k);
            }
            n->stop = true;
        }
        std::string lead = lead_of(t, s, line);
        size_t max_line = kWriteLineMax - 1;
        if (rq_.method == WriteMethod::postscript) max_line = kPsLineMax;
        if (rq_.method == WriteMethod::callback && s.emphasis != 0)
            max_line -= std::min(he_emphasis_reserve(s.emphasis, rq_.emphasis), max_line / 2);
        FoldLayout layout{std::max(s.line_length, 1), rq_.line_increment, s.structured, max_line};
        rp_replyval status = 9;
        bool first = true;
        size_t lead_size = lead.size();
        if (line) {
            line->loffs = static_cast<int32_t>(std::min<int64_t>(written_ + static_cast<int64_t>(lead_size), INT32_MAX));
            line->lsize = 0;
        }
        he_fold_text(parts, lead, layout, [&](std::string_view lead_part, std::string_view text_part) {
            out_.assign(lead_part);
            out_.append(text_part);
            he_blank_line_ends(out_.data(), out_.size());
            while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
            bool was_first = first;
            first = false;
            if (out_.empty()) return true;
            if (was_first && line)
                line->lsize = static_cast<int32_t>(out_.size() > lead_size ? out_.size() - lead_size : 0);
            n->olines++;
            n->chars += static_cast<int64_t>(out_.size());
            written_ += static_cast<int64_t>(out_.size()) + 1;
            status = output(out_, was_first, s.emphasis);
            if (rp_isbad(status)) return false;
            return n->olines < s.cutlines;
        });
        return rp_isbad(status) ? status : 9;
    }

    // One finished output line (no LF) to the chosen output.
    rp_replyval output(const std::string &text, bool first_of_line, int emphasis) {
        switch (rq_.method) {
            case WriteMethod::postscript:
                return he_ps_line(ps_, text, rq_.hcontext1, rq_.write_line);
            case WriteMethod::chain: {
                bigvstringl *node = nullptr;
                new_bigvstringl_cache(&node);
                if (!node) return 220;
                node->link = nullptr;
                node->prev = nullptr;
                node->index = nullptr;
                std::memcpy(node->val.body, text.data(), text.size());
                node->val.body[text.size()] = '\n';
                node->val.length = static_cast<int32_t>(text.size() + 1);
                if (*rq_.current_last) (*rq_.current_last)->link = node;
                else *rq_.current_first = node;
                *rq_.current_last = node;
                return 9;
            }
            case WriteMethod::callback:
                break;
        }
        if (emphasis != 0 && rq_.decode_header) {
            he_emphasize(text, first_of_line, emphasis, rq_.emphasis, &wrapped_);
        } else {
            wrapped_.assign(text);
            wrapped_.push_back('\n');
        }
        return he_write_text_line(wrapped_, rq_.hcontext1, rq_.write_line);
    }

    const WriteRequest &rq_;
    PsDrawing ps_;
    he_line_buffer *remaining_[HE_LINE_TYPES];
    vstringl *fill_[HE_LINE_TYPES];
    vstringl *add_[HE_LINE_TYPES];
    ch_map *map_ = nullptr;
    int64_t written_ = 0;
    std::string out_, wrapped_;
    std::vector<std::string_view> parts_;
};

std::string_view view(const vstring *v) {
    return v ? std::string_view(v->body, static_cast<size_t>(std::clamp(v->length, 0, VSTRING_CAPACITY)))
             : std::string_view();
}

}  // namespace

rp_replyval he_write_header_internal(const WriteRequest &request) {
    Writer writer(request);
    return writer.run();
}

}  // namespace vorl::header

using vorl::header::WriteMethod;
using vorl::header::WriteRequest;

namespace {

// The request every entry point starts from: the header, its layout and
// the option record.
WriteRequest base_request(he_line_buffer **first, int line_length, int line_increment, int label_alignment,
                          he_header_options *he_options) {
    WriteRequest rq;
    rq.first = first;
    rq.line_length = line_length;
    rq.line_increment = line_increment;
    rq.label_alignment = label_alignment;
    rq.options = he_options;
    return rq;
}

}  // namespace

rp_replyval he_write_aligned_header(he_line_buffer **first, int line_length, int line_increment,
                                    int label_alignment, he_header_options *he_options, void *hcontext1,
                                    he_write_line_routine he_write_line) {
    WriteRequest rq = base_request(first, line_length, line_increment, label_alignment, he_options);
    rq.hcontext1 = hcontext1;
    rq.write_line = he_write_line;
    return vorl::header::he_write_header_internal(rq);
}

rp_replyval he_write_trimmed_header(he_line_buffer **first, int line_length, int line_increment,
                                    int label_alignment, he_header_options *he_options,
                                    bigvstringl **current_first, bigvstringl **current_last) {
    WriteRequest rq = base_request(first, line_length, line_increment, label_alignment, he_options);
    rq.method = WriteMethod::chain;
    rq.write_line = vorl::header::he_write_line_dummy;
    rq.current_first = current_first;
    rq.current_last = current_last;
    return vorl::header::he_write_header_internal(rq);
}

rp_replyval he_write_decoded_header(he_line_buffer **first, int line_length, he_header_options *he_options,
                                    const vstring *bold_on, const vstring *bold_off, const vstring *underline_on,
                                    const vstring *underline_off, const vstring *reverse_on,
                                    const vstring *reverse_off, const vstring *charset_name_1,
                                    const vstring *charset_name_2, void *hcontext1,
                                    he_write_line_routine he_write_line) {
    using vorl::header::view;
    WriteRequest rq = base_request(first, line_length, line_length / 4, 0, he_options);
    rq.hcontext1 = hcontext1;
    rq.write_line = he_write_line;
    rq.decode_header = true;
    rq.charset_name_1 = charset_name_1;
    rq.charset_name_2 = charset_name_2;
    rq.emphasis = {{view(bold_on), view(underline_on), view(reverse_on)},
                   {view(bold_off), view(underline_off), view(reverse_off)}};
    return vorl::header::he_write_header_internal(rq);
}

rp_replyval he_header_trimmed_to_ps(he_line_buffer **first, he_header_options *he_options, const double *size,
                                    const double *spacing, double *x, double *y, int line_length,
                                    int page_length, void *hcontext1, he_write_line_routine ps_write_line) {
    WriteRequest rq = base_request(first, line_length, 0, 0, he_options);
    rq.method = WriteMethod::postscript;
    rq.hcontext1 = hcontext1;
    rq.write_line = ps_write_line;
    rq.size = size;
    rq.spacing = spacing;
    rq.x = x;
    rq.y = y;
    rq.page_length = page_length;
    return vorl::header::he_write_header_internal(rq);
}
