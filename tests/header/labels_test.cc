// labels_test.cc - finding the type of a header name, the label of a type
// and appending labels to long texts.

#include <gtest/gtest.h>

#include <string>

#include "support/testkit.h"
#include "vorl/header/model.h"

namespace {

using vorl::test::big;
using vorl::test::str;

he_line_types find(const std::string &name) {
    bigvstring b = big(name);
    return he_find_label(&b);
}

std::string fold(std::string s, int (*f)(int)) {
    for (char &c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
    return s;
}

// Every known label, however it is written, against the table itself.
TEST(HeaderLabels, EveryLabelIsFoundInAnyForm) {
    for (int type = 0; type < HE_KNOWN_LABELS; ++type) {
        const std::string label = str(he_text_labels[type]);
        const std::string bare = label.substr(0, label.size() - 1);
        for (const std::string &name : {label, bare, fold(label, lower_case), fold(bare, upper_case),
                                        " \t" + label + "\t ", "  " + fold(bare, lower_case) + " "})
            EXPECT_EQ(find(name), type) << "[" << name << "]";
    }
}

TEST(HeaderLabels, UnknownNamesFallToTheCatchAlls) {
    const struct {
        const char *name;
        he_line_types type;
    } cases[] = {
        {"x-unknown", he_xother},       {"X-Unknown:", he_xother},     {"X-", he_xother},
        {"x-", he_xother},              {"X", he_other},               {"X_foo", he_other},
        {"content-unknown", he_contentother}, {"CONTENT-Unknown:", he_contentother},
        {"cOnTeNt-", he_contentother},  {"Content", he_other},         {"Content:", he_other},
        {"Contents-x", he_other},       {"Reply-To", he_reply_to},     {"REPLY-TO:", he_reply_to},
        {"reply-to", he_reply_to},      {"Reply-To :", he_other},      {"Subjects", he_other},
        {"", he_other},                 {":", he_other},               {"   ", he_other},
        // Inner runs of blanks become one blank, which no label holds.
        {"X-a \t  b", he_xother},       {"Reply- To", he_other},
    };
    for (const auto &c : cases) EXPECT_EQ(find(c.name), c.type) << "[" << c.name << "]";
}

// A name of up to 50 characters with its colon is looked up; a longer one
// is he_other.  The bound applies after blanks are compressed.
TEST(HeaderLabels, LengthBoundAfterCompression) {
    const std::string x49 = "X-" + std::string(47, 'a');  // 50 with the colon
    EXPECT_EQ(find(x49), he_xother);
    EXPECT_EQ(find(x49 + ":"), he_xother);
    EXPECT_EQ(find(x49 + "a"), he_other);
    EXPECT_EQ(find(x49 + "a:"), he_other);
    EXPECT_EQ(find("Content-" + std::string(41, 'b')), he_contentother);
    EXPECT_EQ(find("Content-" + std::string(42, 'b')), he_other);
    EXPECT_EQ(find("X-a" + std::string(60, ' ') + "b"), he_xother);
    EXPECT_EQ(find(std::string(8000, ' ') + "Subject" + std::string(150, '\t')), he_subject);
}

TEST(HeaderLabels, LabelOfEveryType) {
    bigvstring b = big("left over");
    for (int type = 0; type < HE_LINE_TYPES; ++type) {
        he_get_label(&b, static_cast<he_line_types>(type));
        EXPECT_EQ(str(b), str(he_text_labels[type])) << type;
        if (type < HE_KNOWN_LABELS) {
            EXPECT_EQ(he_find_label(&b), type);
        }
    }
    he_get_label(&b, he_xother);
    EXPECT_EQ(b.length, 0);
}

TEST(HeaderLabels, CatLabelCutsAtTheCapacity) {
    bigvstring b = big("Resent-");
    he_catbigvstring(&b, &he_text_labels[he_date]);
    EXPECT_EQ(str(b), "Resent-Date:");
    he_catbigvstring(&b, &he_text_labels[he_other]);
    EXPECT_EQ(str(b), "Resent-Date:");

    b = big(std::string(BIGVSTRING_CAPACITY - 2, '.'));
    he_catbigvstring(&b, &he_text_labels[he_subject]);
    EXPECT_EQ(str(b), std::string(BIGVSTRING_CAPACITY - 2, '.') + "Su");
    he_catbigvstring(&b, &he_text_labels[he_subject]);
    EXPECT_EQ(b.length, BIGVSTRING_CAPACITY);
    EXPECT_EQ(b.body[BIGVSTRING_CAPACITY], '\0');
}

}  // namespace
