// send_content.cc - the message text of the one-call submission, one line
// at a time.
//
// The sources of the request are read in item order.  The first one
// builds the message header (its own header lines when it has a header,
// the fields of the items and the environment, the MIME fields, the
// sender, the date and the message identifier); each body source then
// gives its lines in its content mode and transfer encoding, and with
// several body sources each becomes one part of a multipart/mixed message
// under a boundary made from a digest of the header.  Generated and
// encoded lines go through a pending list of chunk lines that read_line
// drains before it reads on.
//
// Files are opened with the effective user id of the caller's real user,
// never with the product's rights.  A file that cannot be opened, a
// source that ends with a failure, and a failed header read all end the
// content with VORL__ERRPROCINP: the caller abandons the message.  Lengths
// a content routine reports are held to its buffer.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "api/send_internal.h"
#include "vorl/api/bytestream.h"
#include "vorl/charset/lookup.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/header/reader.h"
#include "vorl/header/values.h"
#include "vorl/header/writer.h"
#include "vorl/md.h"
#include "vorl/os/names.h"
#include "vorl/os/privileges.h"
#include "vorl/os/time.h"
#include "vorl/status.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/strings.h"

namespace vorl::send {

namespace {

enum send_file_status_type { starting = 0, moving = 1, processing = 2, ending = 3, finished = 4 };

constexpr char kInternalStream[] = "--internal-stream--";
constexpr int32_t kPiece = 8192;

void to_bigvstring(const char *data, size_t n, bigvstring *v) {
    v->length = static_cast<int32_t>(std::min(n, size_t{BIGVSTRING_CAPACITY}));
    memcpy(v->body, data, static_cast<size_t>(v->length));
    v->body[v->length] = '\0';
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The address of a From value that holds one mailbox: the text in angle
// brackets, else the value without comments; empty for a list.
std::string single_mailbox(const std::string &value) {
    std::string bare;
    int depth = 0;
    bool quoted = false;
    for (char c : value) {
        if (c == '"' && depth == 0) quoted = !quoted;
        if (!quoted && c == '(') ++depth;
        if (depth == 0) bare += c;
        if (!quoted && c == ')' && depth > 0) --depth;
    }
    const size_t open = bare.rfind('<'), close = bare.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open)
        bare = bare.substr(open + 1, close - open - 1);
    else if (bare.find(',') != std::string::npos)
        return "";
    const size_t a = bare.find_first_not_of(" \t"), b = bare.find_last_not_of(" \t");
    return a == std::string::npos ? "" : bare.substr(a, b - a + 1);
}

std::string line_text(const he_line_buffer *line) { return std::string(line->ltext.body, static_cast<size_t>(line->ltext.length)); }

// The user's files are opened with the caller's real user id as the
// effective one; without that switch nothing is opened.
bool open_as_real_user(int32_t *channel, const std::string &name) {
    const uid_t effective = geteuid(), real = getuid();
    if (effective != real && os_seteuid(real, "VORL_send", nullptr) != 0) return false;
    vstring file;
    to_vstring(name, &file);
    const bool opened = bs_open_read(channel, &file, bs_term_none, 0) == 1;
    if (effective != real) (void)os_seteuid(effective, "VORL_send", nullptr);
    return opened;
}

}  // namespace

struct reader_state {
    send_request &r;
    std::string sender;
    size_t next_source = 0;
    send_file_status_type file_status = starting;

    source_record cur;
    std::string short_name;
    int32_t input_channel = 0;
    bool file_eof_seen = false;
    int32_t mode = 0, encoding = 0;
    std::string separator;
    int32_t file_read_status = VORL__OK;
    int32_t file_record_count = 0, file_block_count = 0;
    bool at_line_start = true;

    int32_t file_count = 0, line_count = 0;
    bool file_found = false, file_errors = false, encode_errors = false;
    bool multipart = false;
    std::string boundary_marker_raw;
    bool first_line_due = false;

    da_chunk *pending_first = nullptr, *pending_last = nullptr, *pending_middle = nullptr;
    int32_t pending_position = 4;

    bool pushback = false, empty_before_pushback = false;
    std::string pushback_line;
    da_flags pushback_flags = 0;

    std::vector<char> record_buffer;
    encdec_type encdec_data{};
    bool encoder_on = false;

    // The content type, disposition and encoding of the current source.
    std::string ctype, csubtype, cdisposition;
    option *cparameters = nullptr, *cdparameters = nullptr;

    reader_state(send_request &request, std::string s) : r(request), sender(std::move(s)) {
        first_line_due = r.first_line_given;
    }
    ~reader_state() {
        da_dispose_chunk_list(&pending_first);
        close_file();
        dispose_options(&cparameters);
        dispose_options(&cdparameters);
    }

    void close_file() {
        if (input_channel != 0) (void)bs_close_read(&input_channel, 0);
        input_channel = 0;
    }

    // ---- the pending list ----

    void pend(const char *data, size_t n, da_flags flags) {
        bigvstring line;
        to_bigvstring(data, n, &line);
        da_write_line(&pending_first, &pending_last, &line, flags);
        if (pending_middle == nullptr) {
            pending_middle = pending_first;
            pending_position = 4;
        }
    }
    void pend(const std::string &s) { pend(s.data(), s.size(), 0); }

    // Lines of the header writer and the encoders; a complete line may come
    // with its line end, which the pending list does not keep.
    static rp_replyval pend_writer(void *context, const bigvstring *line, da_flags flags) {
        size_t n = static_cast<size_t>(std::max(line->length, 0));
        if (flags == 0 && n > 0 && line->body[n - 1] == '\n') --n;
        if (flags == 0 && n > 0 && line->body[n - 1] == '\r') --n;
        static_cast<reader_state *>(context)->pend(line->body, n, flags);
        return RP_OK;
    }

    bool take_pending(bigvstring *line, da_flags *flags) {
        if (pending_middle == nullptr) return false;
        if (da_read_line(&pending_middle, &pending_position, line, flags)) return true;
        da_dispose_chunk_list(&pending_first);
        pending_last = pending_middle = nullptr;
        pending_position = 4;
        return false;
    }

    // ---- reading a source ----

    // A routine's data into buf (capacity cap), its length held to it.
    int32_t call_routine(char *buf, int32_t cap, int32_t *length) {
        *length = cap;
        const int32_t status = cur.routine(buf, length);
        *length = std::clamp(*length, int32_t{0}, cap);
        return status;
    }

    // One line (or piece) of a text source without its line end; flag 1
    // when the line goes on.
    int32_t inner_read_line(std::string &out, da_flags &flags) {
        if (empty_before_pushback) {
            empty_before_pushback = false;
            out.clear();
            flags = 0;
            return VORL__OK;
        }
        if (pushback) {
            pushback = false;
            out = pushback_line;
            flags = pushback_flags;
            return VORL__OK;
        }
        if (file_eof_seen) return VORL__EOF;
        flags = 0;
        if (cur.isafile) {
            bigvstring piece;
            int32_t more = 0;
            if (bs_bigrtxt(input_channel, &piece, kTextCapacity, &more) != 1) {
                file_eof_seen = true;
                return VORL__EOF;
            }
            out.assign(piece.body, static_cast<size_t>(piece.length));
            flags = more != 0 ? 1 : 0;
        } else if (cur.routine == nullptr) {
            file_eof_seen = true;
            return VORL__EOF;
        } else {
            std::vector<char> buf(kTextCapacity);
            int32_t n = 0;
            const int32_t status = call_routine(buf.data(), kTextCapacity, &n);
            if (!VORL_STATUS_IS_SUCCESS(status)) {
                file_eof_seen = true;
                return status;
            }
            out.assign(buf.data(), static_cast<size_t>(n));
        }
        if (flags == 0) {
            if (!out.empty() && out.back() == '\n') out.pop_back();
            if (!out.empty() && out.back() == '\r') out.pop_back();
        }
        return VORL__OK;
    }

    // One record into the record buffer; its length, or a status below 0
    // side: false at the end or on a failure (file_read_status says which).
    bool read_record(int32_t &length) {
        if (file_eof_seen) return false;
        if (record_buffer.empty()) record_buffer.resize(kRecordCapacity + 1);
        if (cur.isafile) {
            if (bs_rrec(input_channel, 0, kRecordCapacity - 1, record_buffer.data(), &length) != 1) {
                file_eof_seen = true;
                file_read_status = VORL__EOF;
                return false;
            }
            length = std::clamp(length, int32_t{0}, kRecordCapacity);
        } else if (cur.routine == nullptr) {
            file_eof_seen = true;
            file_read_status = VORL__EOF;
            return false;
        } else {
            const int32_t status = call_routine(record_buffer.data(), kRecordCapacity, &length);
            if (!VORL_STATUS_IS_SUCCESS(status)) {
                file_eof_seen = true;
                file_read_status = status;
                return false;
            }
            // A record handed back as a line loses its line end.
            if (length > 0 && record_buffer[length - 1] == '\n') --length;
            if (length > 0 && record_buffer[length - 1] == '\r') --length;
        }
        ++file_record_count;
        return true;
    }

    // Applies the dot mode to a complete line: false when the line ends
    // the source.
    bool dot_rule(std::string &line) {
        if (cur.dot_mode != 1 && cur.dot_mode != 2) return true;
        if (line == ".") return false;
        if (cur.dot_mode == 2 && !line.empty() && line[0] == '.') line.erase(0, 1);
        return true;
    }

    void encode(const char *data, size_t n, bool eol, bool last) {
        size_t at = 0;
        do {
            const size_t piece = std::min(n - at, size_t{kPiece});
            bigvstring src;
            to_bigvstring(data + at, piece, &src);
            at += piece;
            const bool end = at >= n;
            if (rp_isbad(encode_bigvstring(&src, end && eol ? TRUE : FALSE, end && last ? TRUE : FALSE, this,
                                           pend_writer, &encdec_data)))
                encode_errors = true;
        } while (at < n);
    }

    void finish_encoder() {
        if (!encoder_on) return;
        encode("", 0, false, true);
        encoder_on = false;
    }

    // The next line of a TEXT source without encoding, or a status.
    int32_t process_text(bigvstring *line, da_flags *flags) {
        std::string text;
        da_flags f = 0;
        const int32_t status = inner_read_line(text, f);
        if (status != VORL__OK) {
            file_read_status = status;
            file_status = ending;
            return -1;
        }
        const bool whole = at_line_start && f == 0;
        at_line_start = f == 0;
        if (whole && !dot_rule(text)) {
            file_read_status = VORL__EOF;
            file_eof_seen = true;
            file_status = ending;
            return -1;
        }
        if (f == 0) {
            if (text.size() > 8191) {
                if (r.debug > 0) printf("read_line: truncating line from %d to %d\n", static_cast<int>(text.size()), 8191);
                text.resize(8191);
            }
            text += '\n';
        }
        ++file_record_count;
        to_bigvstring(text.data(), text.size(), line);
        *flags = f;
        if (f == 0) ++line_count;
        return VORL__OK;
    }

    // One record or block of an encoded source into the pending list.
    void process_encoded() {
        if (mode == content_mode_block && cur.isafile) {
            bigvstring block;
            if (bs_rbin(input_channel, &block, kTextCapacity) == 1) {
                ++file_block_count;
                encode(block.body, static_cast<size_t>(block.length), false, false);
                return;
            }
            file_read_status = VORL__EOF;
        } else {
            int32_t n = 0;
            if (read_record(n)) {
                std::string record(record_buffer.data(), static_cast<size_t>(n));
                const bool lines = mode == content_mode_text || mode == content_mode_block || records_as_lines();
                if (lines) {
                    if (!dot_rule(record)) {
                        file_read_status = VORL__EOF;
                        file_eof_seen = true;
                        finish_encoder();
                        file_status = ending;
                        return;
                    }
                    encode(record.data(), record.size(), true, false);
                } else {
                    record += separator;
                    encode(record.data(), record.size(), false, false);
                }
                return;
            }
        }
        finish_encoder();
        file_status = ending;
    }

    // ---- opening a source ----

    void reset_source_values() {
        ctype.clear();
        csubtype.clear();
        cdisposition.clear();
        dispose_options(&cparameters);
        dispose_options(&cdparameters);
    }

    void set_parameter(option **list, const char *name, const std::string &value) {
        vstring n, v;
        to_vstring(name, &n);
        to_vstring(value, &v);
        put_option_string(list, &n, &v);
    }

    void source_values() {
        reset_source_values();
        int32_t table_mode = -1, table_encoding = -1;
        std::string table_separator;
        if (cur.contains == contains_body && cur.isafile) {
            vstring target;
            to_vstring(short_name, &target);
            const int index = ch_find_name(&target);
            if (index != 0) {
                content_modes m{};
                content_encodings e{};
                vstring sep, t, st;
                sep.length = t.length = st.length = 0;
                ch_get_name_info(index, &m, &sep, &t, &st, &cparameters, &e);
                table_mode = m;
                table_encoding = e;
                table_separator = as_string(sep);
                ctype = as_string(t);
                csubtype = as_string(st);
            }
        }
        if (!cur.disposition.empty()) {
            bigvstring d;
            to_bigvstring(cur.disposition.data(), cur.disposition.size(), &d);
            vstring word;
            word.length = 0;
            get_content_disposition(&d, nullptr, &word, &cdparameters);
            cdisposition = as_string(word);
        }
        if (!cur.content_type.empty()) {
            bigvstring c;
            to_bigvstring(cur.content_type.data(), cur.content_type.size(), &c);
            vstring t, st;
            t.length = st.length = 0;
            dispose_options(&cparameters);
            get_content_type(&c, nullptr, &t, &st, &cparameters);
            ctype = as_string(t);
            csubtype = as_string(st);
        }
        if (cur.attachment != 0) {
            const std::string name = cur.attachment == 1 ? short_name : cur.attachment_name;
            set_parameter(&cparameters, "NAME", name);
            if (!cur.no_disposition) {
                set_parameter(&cdparameters, "filename", name);
                if (cdisposition.empty()) cdisposition = "attachment";
            }
        }
        if (cur.no_disposition) {
            cdisposition.clear();
            dispose_options(&cdparameters);
        }
        mode = cur.mode >= 0 ? cur.mode : table_mode;
        separator = cur.separator_given ? cur.separator : table_separator;
        encoding = cur.encoding >= 0 ? cur.encoding : table_encoding;
        if (mode < 0) mode = content_mode_text;
        if (encoding < 0) encoding = content_encoding_none;
        const bool identity = encoding == content_encoding_none || encoding == content_encoding_8bit ||
                              encoding == content_encoding_7bit;
        if (identity && (mode == content_mode_record || mode == content_mode_record_attribute))
            encoding = content_encoding_quoted_printable;
        if (identity && mode == content_mode_block) encoding = content_encoding_base64;
    }

    // Records without a separator to end them are lines: joined as they
    // stand they would run together.
    bool records_as_lines() const { return mode == content_mode_record && separator.empty(); }

    void prepare_encoder() {
        encoder_on = false;
        const auto enc = static_cast<content_encodings>(encoding);
        if (records_as_lines()) {
            encdec_init(&encdec_data, TRUE, enc, encdec_term_CRLF, 80, nullptr);
            encoder_on = true;
        } else if (mode == content_mode_record || mode == content_mode_record_attribute) {
            encdec_init(&encdec_data, TRUE, enc, encdec_term_NONE, 80, nullptr);
            encoder_on = true;
        } else if (mode == content_mode_block) {
            encdec_init(&encdec_data, TRUE, enc, cur.isafile ? encdec_term_NONE : encdec_term_CRLF, 80, nullptr);
            encoder_on = true;
            if (cur.isafile && ctype.empty()) {
                ctype = "APPLICATION";
                csubtype = "OCTET-STREAM";
            }
        } else if (encoding != content_encoding_none) {
            encdec_init(&encdec_data, TRUE, enc, encdec_term_CRLF, 80, nullptr);
            encoder_on = true;
        }
        file_record_count = file_block_count = 0;
        file_found = true;
    }

    // Content-Type, Content-Disposition and Content-Transfer-Encoding of
    // the current source into header, each only when known and absent.
    void put_part_fields(he_line_buffer **header) {
        if (header[he_content_type] == nullptr && (!ctype.empty() || cparameters != nullptr)) {
            vstring t, st;
            to_vstring(ctype.empty() ? "TEXT" : ctype, &t);
            to_vstring(ctype.empty() ? "PLAIN" : csubtype, &st);
            add_big(header, he_content_type, [&](bigvstring *line, bigvstringl **over) {
                put_content_type(&t, &st, cparameters, line, over);
            });
        }
        if (header[he_content_disposition] == nullptr && !cdisposition.empty()) {
            vstring d;
            to_vstring(cdisposition, &d);
            add_big(header, he_content_disposition,
                    [&](bigvstring *line, bigvstringl **over) { put_content_disposition(&d, cdparameters, line, over); });
        }
        if (header[he_content_transfer_encoding] == nullptr && encoding != content_encoding_none) {
            add_big(header, he_content_transfer_encoding,
                    [&](bigvstring *line, bigvstringl **) { put_content_encoding(line, encoding); });
        }
    }

    template <class Put>
    static void add_big(he_line_buffer **header, he_line_types type, Put put) {
        bigvstring line;
        line.length = 0;
        line.body[0] = '\0';
        bigvstringl *over = nullptr;
        put(&line, &over);
        he_add_bigvstring_header(&line, type, type, FALSE, over, header);
    }

    // Reads a source's header lines into header; the line that is no
    // header line is pushed back.  False on a read failure.
    bool read_source_header(he_line_buffer **header) {
        he_state *state = nullptr;
        bool return_path_seen = false, ok = true;
        for (;;) {
            std::string text;
            da_flags f = 0;
            const int32_t status = inner_read_line(text, f);
            if (status != VORL__OK) {
                if (status != VORL__EOF) {
                    file_errors = true;
                    file_read_status = status;
                    ok = false;
                }
                break;
            }
            const size_t end = text.find_last_not_of(" \t");
            text.resize(end == std::string::npos ? 0 : end + 1);
            if (text.empty()) break;
            const bool continuation = text[0] == ' ' || text[0] == '\t';
            if (!continuation && text.find(':') == std::string::npos) {
                pushback = true;
                pushback_line = text;
                pushback_flags = f;
                break;
            }
            if (!return_path_seen && !continuation && lower(text.substr(0, 12)) == "return-path:") {
                return_path_seen = true;
                continue;
            }
            text = text.substr(0, 8191) + "\n";
            he_push_header(&state, header, text.data(), static_cast<int>(text.size()));
        }
        he_push_header(&state, header, nullptr, -1);
        free(state);
        return ok;
    }

    int32_t build_header() {
        he_header header;
        he_init_header(header);
        const bool from_source = cur.contains != contains_body;
        if (from_source && !read_source_header(header)) {
            he_dispose_header(header);
            return VORL__ERRPROCINP;
        }
        do_headers(r, header, from_source);
        if (r.user_headers) do_user_headers(r, header);
        if (multipart) {
            md_type md;
            vstring init, marker;
            to_vstring("VORL_SEND_" + local_host(), &init);
            md_boundary_startup(&md, &init);
            if (rp_isbad(he_header_to_md(header, &md))) {
                he_dispose_header(header);
                return VORL__MSGWRTERR;
            }
            marker.length = 0;
            md_boundary_encode(&md, &marker);
            he_unweave_header(he_content_type, header);
            he_unweave_header(he_content_transfer_encoding, header);
            vstring t, st;
            to_vstring("multipart", &t);
            to_vstring("mixed", &st);
            option *params = nullptr;
            set_parameter(&params, "boundary", as_string(marker));
            add_big(header, he_content_type,
                    [&](bigvstring *line, bigvstringl **over) { put_content_type(&t, &st, params, line, over); });
            dispose_options(&params);
            boundary_marker_raw = "--" + as_string(marker);
        } else if (cur.contains != contains_header) {
            put_part_fields(header);
        }
        if (header[he_mime_version] == nullptr) add_text(header, he_mime_version, "1.0");
        sender_rule(header);
        he_unweave_header(he_resent_date, header);
        vstring now;
        now.length = 0;
        os_catdatetime(&now);
        add_text(header, header[he_date] != nullptr ? he_resent_date : he_date, as_string(now));
        if (header[he_message_id] == nullptr) {
            vstring unique;
            unique.length = 0;
            catuniquestring(&unique);
            const std::string id = "<" + as_string(unique) + "@" + local_host() + ">";
            add_text(header, he_message_id, id);
            if (r.logging & 8) printf("Message ID %s\n", id.c_str());
        }
        if (rp_isbad(he_write_aligned_header(header, 80, 20, 0, nullptr, this, pend_writer))) encode_errors = true;
        pend("");
        he_dispose_header(header);
        return VORL__OK;
    }

    static void add_text(he_line_buffer **header, he_line_types type, const std::string &value) {
        vstring v;
        to_vstring(value, &v);
        he_add_vstring_header(&v, type, type, HE_ADD_APPEND, header);
    }

    void sender_rule(he_line_buffer **header) {
        const he_line_buffer *from = header[he_from];
        if (from != nullptr && from->lnext == nullptr && lower(single_mailbox(line_text(from))) == lower(sender))
            return;
        if (sender.empty()) return;
        he_unweave_header(he_sender, header);
        he_unweave_header(he_resent_sender, header);
        add_text(header, from != nullptr ? he_sender : he_from, sender);
    }

    // Opens the next source; a status when the content ends.
    int32_t open_source() {
        if (next_source >= r.sources.size()) {
            file_status = finished;
            return VORL__EOF;
        }
        const bool first = file_status == starting;
        cur = r.sources[next_source++];
        file_eof_seen = false;
        file_read_status = VORL__OK;
        at_line_start = true;
        if (cur.isafile) {
            if (!open_as_real_user(&input_channel, cur.file_name)) {
                printf("Cannot open the input file %.*s\n", static_cast<int>(cur.file_name.size()), cur.file_name.data());
                file_errors = true;
                file_status = finished;
                return VORL__ERRPROCINP;
            }
            const size_t slash = cur.file_name.rfind('/');
            short_name = slash == std::string::npos ? cur.file_name : cur.file_name.substr(slash + 1);
        } else {
            short_name = kInternalStream;
        }
        source_values();
        prepare_encoder();
        if (cur.contains == contains_body && mode == content_mode_text && encoding == content_encoding_none &&
            lower(ctype) == "multipart")
            keep_inner_boundary();
        if (first) {
            const int32_t status = build_header();
            if (status != VORL__OK) {
                file_status = finished;
                return status;
            }
            if (cur.contains == contains_header) {
                file_read_status = VORL__EOF;
                file_status = ending;
                return VORL__OK;
            }
        }
        if (multipart) {
            pend("");
            pend(boundary_marker_raw);
            he_header part;
            he_init_header(part);
            put_part_fields(part);
            if (rp_isbad(he_write_aligned_header(part, 80, 20, 0, nullptr, this, pend_writer))) encode_errors = true;
            he_dispose_header(part);
            pend("");
        }
        file_status = processing;
        return VORL__OK;
    }

    // A multipart body keeps its own boundary: the lines before its first
    // boundary line are dropped, that line is returned after an empty one.
    void keep_inner_boundary() {
        std::string text;
        da_flags f = 0;
        while (inner_read_line(text, f) == VORL__OK) {
            if (text.size() >= 3 && text.compare(0, 2, "--") == 0) {
                pushback = true;
                empty_before_pushback = true;
                pushback_line = text;
                pushback_flags = f;
                set_parameter(&cparameters, "boundary", text.substr(2));
                return;
            }
        }
    }

    int32_t end_source() {
        close_file();
        file_status = moving;
        if (file_read_status != VORL__EOF && file_read_status != VORL__OK && file_read_status != 0) {
            file_errors = true;
            return VORL__ERRPROCINP;
        }
        ++file_count;
        if (r.logging & 1) printf("Read %s (%i blocks)\n", short_name.c_str(), file_record_count);
        return VORL__OK;
    }

    int32_t read_line(bigvstring *line, da_flags *flags) {
        if (first_line_due) {
            first_line_due = false;
            const std::string text = r.first_line.substr(0, 8191) + "\n";
            to_bigvstring(text.data(), text.size(), line);
            *flags = 0;
            ++line_count;
            return VORL__OK;
        }
        for (;;) {
            if (take_pending(line, flags)) {
                if (line->length >= kPiece && *flags == 0) line->length = kPiece - 1;
                if (*flags == 0) {
                    line->body[line->length++] = '\n';
                    ++line_count;
                }
                line->body[line->length] = '\0';
                return VORL__OK;
            }
            int32_t status = VORL__OK;
            switch (file_status) {
                case starting:
                case moving:
                    status = open_source();
                    if (status != VORL__OK) return status;
                    break;
                case processing:
                    if (mode == content_mode_text && !encoder_on) {
                        if (process_text(line, flags) == VORL__OK) return VORL__OK;
                    } else {
                        process_encoded();
                    }
                    break;
                case ending:
                    status = end_source();
                    if (status != VORL__OK) {
                        file_status = finished;
                        return status;
                    }
                    break;
                case finished: return VORL__EOF;
            }
        }
    }
};

content_reader::content_reader(send_request &request, std::string sender)
    : s_(std::make_unique<reader_state>(request, std::move(sender))) {
    if (request.sources.empty()) {
        source_record empty;  // the empty stream: a message without a body
        request.sources.push_back(empty);
    }
    int bodies = 0;
    for (const source_record &src : request.sources) bodies += src.contains != contains_header ? 1 : 0;
    s_->multipart = bodies > 1;
}

content_reader::~content_reader() = default;

int32_t content_reader::read_line(bigvstring *line, da_flags *flags) { return s_->read_line(line, flags); }
bool content_reader::multipart() const { return s_->multipart; }
const std::string &content_reader::boundary_marker() const { return s_->boundary_marker_raw; }
int32_t content_reader::files_read() const { return s_->file_count; }
int32_t content_reader::lines_returned() const { return s_->line_count; }

}  // namespace vorl::send
