// mailcrib_message_file_fuzz.cc - damaged stored message files through
// every reader and the drop, and random messages through the decoder.
//
// Input: byte 0 picks the mode (bit 0 clear: a message file; set: a
// message to decode, bit 1 asking for one part, byte 1 its number); byte
// 1 is also the slot a drop and a return read (0 to 255, or -1 for 255).
// The rest is the message file written as it stands (short files, huge
// counts and wild positions all come from here), or the message's lines.
// Properties:
//   - the open, the mapping, the listing head, the return's reader and the
//     drop end with a status from their lists, leave no descriptor open
//     (but the open's and the head's own, closed here) and no mapping;
//   - a mapping's texts lie inside the file, and its text is the file from
//     msg_data_pos; the listing head is the file's first msg_data_pos bytes;
//   - a drop that does not give 0 leaves the file as it was; one that gives
//     0 changes at most the slot's byte and the four bytes of the count, or
//     removes the file when the count was 1 or 0 and the byte live;
//   - the decoder gives 0, 12 or a callback's status, announces parts
//     numbered 1, 2, ... with kinds 0 to 2, levels from 1 and indexes from 1.
// Anything else aborts.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_files.h"
#include "fuzz_pieces.h"
#include "mailcrib/message_file_internal.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_decode.h"
#include "vorl/mailcrib/message_file.h"

namespace {

using vorl::fuzz::check;
using namespace vorl::mailcrib;

const std::string &file() {
    static const std::string f = vorl::fuzz::scratch_dir("mailcrib_message_file_fuzz") + "m";
    return f;
}

bool within(const char *p, uint32_t n, const std::string &bytes, const char *start) {
    return p == nullptr ? n == 0 : p >= start && p + n <= start + bytes.size();
}

void readers(const std::string &bytes, int32_t slot) {
    const std::string &path = file();
    const int before = vorl::fuzz::open_descriptors();
    char env_id[8], msg_id[300], env_from[2];
    int32_t env_id_len = sizeof env_id, msg_id_len = sizeof msg_id, env_from_len = sizeof env_from;
    int fd = -1;
    bool gone = false;
    int32_t st = message_open_read(path.c_str(), &fd, {env_id, &env_id_len, msg_id, &msg_id_len, env_from, &env_from_len},
                                   &gone);
    check(st == MAILCRIB_OK || st == MAILCRIB_ERR_BADMSGFILE);
    check(st == MAILCRIB_OK ? fd >= 0 && env_id_len <= 7 && msg_id_len <= 255 && env_from_len <= 1 : fd == -1);
    if (fd >= 0) {
        char buffer[512];
        int32_t got = 0;
        while (MAILCRIB_message_read(fd, buffer, sizeof buffer, &got) == MAILCRIB_OK) {
        }
        MAILCRIB_message_end(fd);
    }

    MAILCRIB_message_context mc;
    st = message_map(path.c_str(), &mc, {});
    check(st == MAILCRIB_OK || st == MAILCRIB_ERR_BADMSGFILE || (st == MAILCRIB_ERR_MAP && bytes.empty()));
    if (st == MAILCRIB_OK) {
        check(within(mc.env_id, mc.env_id_len, bytes, mc.file_start));
        check(within(mc.msg_id, mc.msg_id_len, bytes, mc.file_start));
        check(within(mc.env_from, mc.env_from_len, bytes, mc.file_start));
        uint32_t data_pos;
        memcpy(&data_pos, bytes.data() + 4, 4);
        check(std::string(mc.msg_data, mc.msg_data_len) == bytes.substr(data_pos));
    }
    MAILCRIB_message_end_map(&mc);

    char *info = nullptr;
    st = MAILCRIB_message_dump(path.c_str(), static_cast<int32_t>(path.size()), &info, &fd);
    check(st == MAILCRIB_OK || st == MAILCRIB_ERR_BADMSGFILE || st == MAILCRIB_ERR_NOMEMORY);
    if (st == MAILCRIB_OK) {
        uint32_t data_pos;
        memcpy(&data_pos, info + 4, 4);
        check(std::string(info, data_pos) == bytes.substr(0, data_pos));
        free(info);
        MAILCRIB_message_end(fd);
    } else {
        check(info == nullptr && fd == -1);
    }

    rtxt_state reader{};
    reader.fd = open(path.c_str(), O_RDONLY);
    bigvstring line;
    da_flags flags;
    for (int lines = 0; lines < 100000 && MAILCRIB_rtxt(&reader, &line, &flags) == 0; ++lines)
        check(line.length <= BIGVSTRING_CAPACITY && line.length > 0 && line.body[line.length - 1] == '\n');
    close(reader.fd);

    int32_t deleted = -1;
    st = MAILCRIB_message_ref_decrement(path.c_str(), slot, &deleted);
    const std::string after = vorl::fuzz::get_file(path);
    const bool exists = access(path.c_str(), F_OK) == 0;
    if (st != MAILCRIB_OK || deleted == 0) {
        check(exists && after == bytes);
    } else if (exists) {
        check(after.size() == bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i)
            check(after[i] == bytes[i] || i == static_cast<size_t>(94 + slot) || (i >= 16 && i < 20));
        check(after[static_cast<size_t>(94 + slot)] == 0);
    } else {
        uint32_t count;
        memcpy(&count, bytes.data() + 16, 4);
        check(count <= 1);
    }
    check(st == MAILCRIB_OK || st == MAILCRIB_ERR_BADMSGFILE);
    check(vorl::fuzz::open_descriptors() == before);
}

// ---- the decoder ----

struct Walk {
    std::string text;
    size_t pos = 0;
    int32_t parts = 0;
    int32_t budget = 0;  // callbacks left before one fails with 40
};

int32_t next_line(void *c, char *buffer, int32_t *length, da_flags *flags) {
    Walk *w = static_cast<Walk *>(c);
    if (w->pos >= w->text.size()) return 1;
    size_t end = w->text.find('\n', w->pos);
    end = end == std::string::npos ? w->text.size() : end + 1;
    const size_t n = std::min<size_t>(end - w->pos, static_cast<size_t>(*length));
    memcpy(buffer, w->text.data() + w->pos, n);
    w->pos += n;
    *length = static_cast<int32_t>(n);
    *flags = 0;
    return 0;
}

int32_t spend(Walk *w) { return --w->budget == 0 ? 40 : 0; }

int32_t start_part(void *c, int32_t part_no, const char *, int32_t type_len, const char *, int32_t subtype_len,
                   int32_t kind, int32_t level, int32_t index) {
    Walk *w = static_cast<Walk *>(c);
    check(part_no > w->parts && kind >= 0 && kind <= 2 && level >= 1 && index >= 1);
    check(type_len >= 0 && type_len <= VSTRING_CAPACITY && subtype_len >= 0 && subtype_len <= VSTRING_CAPACITY);
    w->parts = part_no;
    return spend(w);
}

int32_t header(void *c, const char *, int32_t field_len, const char *, int32_t value_len, const char *,
               int32_t mailto_len, int32_t more) {
    check(field_len >= 0 && value_len >= 0 && value_len <= BIGVSTRING_CAPACITY && mailto_len >= 0 &&
          (more == 0 || more == 1));
    return spend(static_cast<Walk *>(c));
}

int32_t line(void *c, const char *, int32_t length, da_flags) {
    check(length >= 0 && length <= BIGVSTRING_CAPACITY);
    return spend(static_cast<Walk *>(c));
}

int32_t block(void *c, const bigvstring *b) {
    check(b->length >= 0 && b->length <= BIGVSTRING_CAPACITY + 2);
    return spend(static_cast<Walk *>(c));
}

void decoder(const std::string &text, int32_t part_to_get, int32_t budget) {
    Walk w;
    w.text = text;
    w.budget = budget;
    const int32_t st = MAILCRIB_message_decode(&w, 0, part_to_get, next_line, start_part, header, line, block);
    check(st == 0 || st == MAILCRIB_ERR_BADMSGFILE || (st == 40 && budget > 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    if ((data[0] & 1) == 0) {
        if (!vorl::fuzz::put_file(file(), rest)) abort();
        readers(rest, data[1] == 255 ? -1 : data[1]);
    } else {
        decoder(rest, (data[0] & 2) ? data[1] : 0, data[0] >> 2);
    }
    return 0;
}
