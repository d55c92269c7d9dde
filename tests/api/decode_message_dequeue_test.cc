// decode_message_dequeue_test.cc - the decoding call on messages queued on
// site-a and taken through a dequeue handle: what it hands out equals what
// Python's email package and GMime read in the queue file's message text,
// the handle stays usable for ending the message, and a handle without an
// open message is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/decode_message_oracles.h"
#include "api/site_messages.h"
#include "vorl/api/decode.h"
#include "vorl/api/dequeue.h"

namespace {

namespace mo = vorl::test::mime;
using namespace vorl::test::decode;
using vorl::test::Session;

// The message text of a queue file (header, empty line, body), as the
// queue file reader of tools/ reads it, with LF line ends.
const char kTextOfQueueFile[] = R"PY(
import sys
sys.path.insert(0, sys.argv[1] + "/tools")
import msgfile_reader as mr
raw = mr.split_lines(open(sys.argv[2], "rb").read())
env, pos = mr.read_envelope(raw, 0)
recipients, boundary_line, pos = mr.read_recipients(raw, pos, env)
boundary, form = mr.boundary_of(boundary_line)
section, pos = mr.read_text(raw, pos, boundary, form == "legacy")
sys.stdout.buffer.write(b"".join(line + b"\n" for line, _ in section))
)PY";

class DecodeMessageSite : public vorl::test::SiteMessages {
  protected:
    // Submits the message text (its header lines, then its body lines).
    void submit_text(const std::string &text) {
        std::vector<std::string> header, body;
        std::vector<std::string> *to = &header;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            if (to == &header && line.empty()) {
                to = &body;
                continue;
            }
            to->push_back(line);
        }
        submit({vorl::test::kSiteUser}, lines(header), body);
    }

    // The text of channel l's one queue file, written to a file of the
    // installation for the readers.
    std::string queued_text_file() {
        const std::vector<std::string> files = queued();
        EXPECT_EQ(files.size(), 1u);
        if (files.empty()) return "";
        const std::string script = inst_.root() + "/text_of_queue_file.py", out = inst_.root() + "/queued.eml";
        std::ofstream(script) << kTextOfQueueFile;
        int status = -1;
        vorl::test::run_command("/usr/bin/python3 " + script + " " + VORL_SOURCE_DIR + " '" + files[0] + "' > " + out,
                                &status);
        EXPECT_EQ(status, 0);
        return out;
    }
};

// Generated messages of every shape the corpora have that a submission
// keeps as it stands (the text ones: a submission of 8-bit binary lines is
// another matter), each queued, dequeued and decoded from the handle.
TEST_F(DecodeMessageSite, AQueuedMessageDecodesAsThePeersReadItsText) {
    VORL_REQUIRE_PEER(corpora_ready(), "the MIME corpora (tests/support/fetch_mime_corpora.sh)");
    VORL_REQUIRE_PEER(std::filesystem::exists(VORL_GMIME_PARTS), "gmime_parts (tests/peers)");
    for (const char *name : {"gen_mixed", "gen_alternative", "gen_enclosed", "gen_quoted_printable", "gen_digest",
                             "gen_preamble_epilogue", "gen_related", "gen_signed", "gen_many_parts"}) {
        SCOPED_TRACE(name);
        submit_text(read_file(mo::generated_dir() + "/" + name + ".eml"));
        const std::string text = queued_text_file();
        fetch();
        Session s;
        ASSERT_EQ(s.run_on(&h_), VORL__OK);
        ASSERT_FALSE(s.parts.empty());
        const auto python = python_parts({text});
        ASSERT_EQ(python.count(text), 1u);
        const std::string generated = std::string("generated/") + name + ".eml";
        if (name != std::string("gen_digest")) {  // digest parts: see walk_differences.txt
            EXPECT_EQ(against_python(s, python.at(text)), "");
            const auto gmime = mo::read_files("gmime", {text});
            ASSERT_EQ(gmime.count(text), 1u);
            EXPECT_EQ(against_gmime(s, gmime.at(text)), "");
        }
        // The same text through the input routine gives the same parts.
        Session again(read_file(text));
        ASSERT_EQ(again.run(), VORL__OK);
        EXPECT_EQ(again.outputs(), s.outputs());
        ASSERT_EQ(again.parts.size(), s.parts.size());
        for (size_t k = 0; k < s.parts.size(); ++k) {
            EXPECT_EQ(again.parts[k].header, s.parts[k].header) << k;
            EXPECT_EQ(again.parts[k].content, s.parts[k].content) << k;
        }
        // The handle ends the message as usual.
        ASSERT_EQ(VORLdequeueMessageEnd(&h_, 0, "", 0), VORL__OK);
        VORL_dequeue_end(&h_);
        EXPECT_TRUE(queued().empty());
    }
}

// Without an open message and without an input routine the call is
// refused and hands nothing out; an input routine takes the place of the
// missing message.
TEST_F(DecodeMessageSite, AHandleWithoutAMessageIsRefused) {
    ASSERT_EQ(VORL_dequeue_initialize(&h_), VORL__OK);
    Session s("Subject: routine\n\nbody\n");
    EXPECT_EQ(s.run_on(&h_), VORL__BADCONTEXT);  // a queue context, but no message in it
    EXPECT_TRUE(s.parts.empty());
    api_qu_context none{};
    api_qu_context *closed = &none;
    EXPECT_EQ(s.run_on(&closed), VORL__BADCONTEXT);
    EXPECT_EQ(VORL_decode_message(&closed, &s, 0, Session::read, Session::header, Session::line, Session::block),
              VORL__OK);
    ASSERT_EQ(s.parts.size(), 1u);
    EXPECT_EQ(s.parts[0].content, "body\n");
}

}  // namespace
