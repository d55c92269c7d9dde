// dequeue_kit.h - a site-a installation whose queue the dequeue tests fill
// with message files, and a reading of a whole file through the dequeue
// calls written out as JSON for tests/queue/dequeue_compare.py; the
// check of a text by python3's email (tests/queue/dequeue_email_check.py).
#ifndef VORL_TESTS_QUEUE_DEQUEUE_KIT_H
#define VORL_TESTS_QUEUE_DEQUEUE_KIT_H

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/header/model.h"
#include "vorl/os/environment.h"
#include "vorl/queue/dequeue.h"

namespace vorl::test {

inline const std::string kMsgFixtures = VORL_SOURCE_DIR "/tests/fixtures/msgfiles/";

// The boundary line of the files the tests write by hand.
inline const std::string kBoundary = "\x01\x01" "Boundary_(ID_AbCdEfGhIjKlMnOpQrStUv)";

// Lines joined with CR LF after each.
inline std::string crlf(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l + "\r\n";
    return out;
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The site-a installation with the module started; files go into the
// queue directory of channel l under message-file names.
class DequeueSite : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        std::filesystem::remove(inst_.table() + "/vorl.filter");
        ASSERT_TRUE(start_configuration());
        os_environment.queue_cache_mode = 1;
        set_map(true);
    }
    void TearDown() override {
        quc_deend(&c_);
        qu_end();
    }
    void set_map(bool on) {
        mm_master_table->dequeue_map = on ? TRUE : FALSE;
        qu_init();
    }
    std::string dir(const std::string &channel = "l") const {
        const std::string d = inst_.queue() + "/" + channel;
        std::filesystem::create_directories(d);
        return d;
    }
    // A message-file name: the countdown, 14 unique characters, ".00".
    std::string place(const std::string &bytes, const std::string &countdown = "ZZ", const std::string &channel = "l") {
        char unique[15];
        snprintf(unique, sizeof unique, "%014d", ++serial_);
        const std::string path = dir(channel) + "/" + countdown + unique + ".00";
        spit(path, bytes);
        return path;
    }
    rp_replyval open(const std::string &path) {
        if (c_ == nullptr) quc_deinit(&c_, "l");
        vstring name = vs(path), ret{}, envid{};
        return quc_rinit(c_, &name, &ret, &envid);
    }

    Installation inst_;
    qu_context *c_ = nullptr;
    int serial_ = 0;
};

inline std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

inline std::string json_channel(const char *c) {
    std::string s(c, 32);
    s.erase(s.find_last_not_of(' ') + 1);
    return json_string(s);
}

// Everything the dequeue calls give for the open file, read in order:
// envelope, recipients (with the values in force), text lines, attempt
// records.
inline std::string read_whole(qu_context *c) {
    std::string j = "{\"envelope\": {";
    j += "\"return_address\": " + json_string(str(c->qu_return_address));
    j += ", \"envelope_id\": " + json_string(str(c->qu_envelope_id));
    j += ", \"message_id\": " + json_string(str(c->qu_message_id));
    j += ", \"source_channel\": " + json_channel(c->qu_source_channel);
    j += ", \"destination_channel\": " + json_channel(c->qu_destination_channel);
    j += ", \"source_system\": " + json_string(str(c->qu_source_system));
    j += ", \"source_auth\": " + json_string(str(c->qu_source_auth));
    j += ", \"user\": " + json_string(str(c->qu_entry_info.username));
    j += ", \"conversion_tag\": " + json_string(str(c->qu_conversion_tag));
    j += ", \"encoding\": " + std::to_string(c->qu_encoding);
    j += ", \"content_return\": " + std::to_string(c->qu_content_return);
    j += ", \"submit_type\": " + std::to_string(c->qu_submit_type);
    j += ", \"delivery_flags\": " + std::to_string(c->qu_delivery_flags);
    j += ", \"start_time\": " + std::to_string(c->qu_log_misc.message_start_time);
    j += "}, \"recipients\": [";
    vstring orig, addr;
    bool first = true;
    rp_replyval r;
    while ((r = quc_radr(c, &orig, &addr)) == 96 || r == 97) {
        vstring from, user;
        int32_t seq = 0, rr = 0, dr = 0, flags = 0;
        quc_radr_char(c, &from, nullptr, nullptr, nullptr, nullptr, nullptr, &user, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, &seq, &rr, &dr, &flags);
        j += std::string(first ? "" : ", ") + "{\"address\": " + json_string(str(addr));
        j += ", \"original\": " + json_string(str(orig));
        j += ", \"reply\": " + std::to_string(r);
        j += ", \"envelope_from\": " + json_string(str(from)) + ", \"user\": " + json_string(str(user));
        j += ", \"conversion_tag\": " + json_string(str(c->qu_conversion_tag));
        j += ", \"sequence_number\": " + std::to_string(seq) + ", \"read_receipt\": " + std::to_string(rr);
        j += ", \"delivery_receipt\": " + std::to_string(dr) + ", \"delivery_flags\": " + std::to_string(flags) + "}";
        first = false;
    }
    j += "], \"end\": " + std::to_string(r) + ", \"boundary\": " + json_string(str(c->qu_boundary_string));
    j += ", \"text\": [";
    bigvstring line;
    da_flags f = 0;
    first = true;
    while (quc_rtxt(c, &line, &f) == 9) {
        j += std::string(first ? "" : ", ") + json_string(str(line));
        first = false;
    }
    j += "], \"records\": [";
    vstring when;
    bigvstring why;
    first = true;
    while ((r = quc_rreason(c, &when, &why)) == 9 || r == 201) {
        j += std::string(first ? "" : ", ") + "{\"when\": " + json_string(str(when)) +
             ", \"why\": " + json_string(str(why)) + "}";
        first = false;
        if (r == 201 && when.length == 0) break;
    }
    return j + "]}";
}

// Compares a reading with tools/msgfile_reader.py's of the same file:
// empty when they agree, else the differences.
inline std::string compare_with_reader(const std::string &path, const std::string &reading, const std::string &mode) {
    TempDir scratch;
    spit(scratch.file("reading.json"), reading);
    int status = 0;
    const std::string out = run_command("python3 " VORL_SOURCE_DIR "/tests/queue/dequeue_compare.py " + mode + " '" +
                                            path + "' '" + scratch.file("reading.json") + "' 2>&1",
                                        &status);
    if (status == 0) return "";
    return out.empty() ? "compare failed" : out;
}

inline std::string header_model_json(he_line_buffer **header) {
    std::string j = "[";
    for (const he_line_buffer *l = header[he_weave_first]; l != nullptr; l = l->lwnex) {
        std::string label, value = str(l->ltext);
        if (l->ltype < HE_KNOWN_LABELS) {
            label = str(he_text_labels[l->ltype]);
        } else {
            const size_t colon = value.find(':');
            if (colon == std::string::npos) continue;
            label = value.substr(0, colon + 1);
            value = value.substr(colon + 1);
        }
        if (!label.empty() && label.back() == ':') label.pop_back();
        j += (j.size() > 1 ? ", [" : "[") + json_string(label) + ", " + json_string(value) + "]";
    }
    return j + "]";
}

// The block (mapped files), the lines after a rewind and the header model
// after another, checked by python3's email.
inline void email_check(qu_context *c, bool mapped) {
    TempDir scratch;
    std::string block;
    ASSERT_EQ(quc_rbtxt(c), 9);  // the recipients are read, the boundary known
    if (mapped && c->qu_boundary_string.length != QU_LEGACY_BOUNDARY_LENGTH) {
        char *text = nullptr;
        int32_t length = 0;
        ASSERT_EQ(quc_rptr(c, &text, &length), 9);
        block.assign(text, static_cast<size_t>(length));
        ASSERT_EQ(quc_rbtxt(c), 9);
    }
    std::string lines;
    bigvstring line;
    da_flags flags = 0;
    while (quc_rtxt(c, &line, &flags) == 9) lines += str(line);
    ASSERT_EQ(quc_rbtxt(c), 9);
    he_header header{};
    he_init_header(header);
    ASSERT_EQ(quc_rheader(c, header), 9);
    spit(scratch.file("block"), block);
    spit(scratch.file("lines"), lines);
    spit(scratch.file("model.json"), header_model_json(header));
    he_dispose_header(header);
    int status = 0;
    const std::string out = run_command("python3 " VORL_SOURCE_DIR "/tests/queue/dequeue_email_check.py " +
                                                        scratch.file("block") + " " + scratch.file("lines") + " " +
                                                        scratch.file("model.json") + " 2>&1",
                                                    &status);
    EXPECT_EQ(status, 0) << out;
}

}  // namespace vorl::test

#endif
