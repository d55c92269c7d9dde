// conversion_values_test.cc - value templates of conversion entries:
// field names, parameter and environment sources, backslash quoting and
// mapping calls.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversion_parts.h"
#include "vorl/config/conversion_match.h"

namespace vorl::test {
namespace {

class ConversionValues : public ConversionTables {
  protected:
    struct Result {
        std::string text;
        bool ok;
    };
    // Expands tmpl over the part p with the given parameter lists.
    Result pump(const std::string &tmpl, int32_t flags, const PartLabels &p = labels(), char symbol = '\'') {
        PartTexts t(p);
        vstring in = vs(tmpl), out{};
        const boolean ok = mm_pumpvstring(&out, &in, params_.get(), dparams_.get(), symbol, flags, &t.type,
                                          &t.subtype, &t.subject, &t.description, &t.language, &t.a1_format,
                                          &t.a1_function, &t.a1_type, &t.disposition, &t.service, &t.tag);
        return {str(out), ok != FALSE};
    }
    static PartLabels labels() {
        PartLabels p;
        p.type = "image";
        p.subtype = "gif";
        p.disposition = "attachment";
        p.subject = "Holiday";
        p.description = "A picture";
        p.language = "en";
        p.a1_type = "t1";
        p.a1_format = "f1";
        p.a1_function = "u1";
        p.service = "viewer";
        p.tag = "copy-1";
        return p;
    }
    OptionList params_{{"name=sun.gif", "charset=us-ascii", "type=param-type", "shared=from-params"}};
    OptionList dparams_{{"filename=sun.gif", "size=1024", "shared=from-dparams"}};
};

TEST_F(ConversionValues, FieldNamesAnyCaseInTheirOrder) {
    struct Case {
        std::string tmpl, want;
    };
    const std::vector<Case> cases = {
        {"image/'SUBTYPE'", "image/gif"},
        {"'TYPE'/'subtype'", "image/gif"},
        {"'type'", "image"},
        {"'Subject'|'DESCRIPTION'|'language'", "Holiday|A picture|en"},
        {"'DISPOSITION'", "attachment"},
        {"'A1-TYPE','A1-FORMAT','A1-FUNCTION'", "t1,f1,u1"},
        {"'SERVICE' 'TAG'", "viewer copy-1"},
        {"plain text", "plain text"},
    };
    for (const Case &c : cases) {
        const Result r = pump(c.tmpl, 28);
        EXPECT_EQ(r.text, c.want) << c.tmpl;
        EXPECT_TRUE(r.ok) << c.tmpl;
    }
    // A field shadows a parameter of the same name; unavailable, the
    // parameter answers, and without one the name fails.
    EXPECT_EQ(pump("'TYPE'", 28).text, "image");
    PartLabels no_type = labels();
    no_type.type = "-";
    EXPECT_EQ(pump("'TYPE'", 28, no_type).text, "param-type");
    const Result failed = pump("x'TYPE'", 16, no_type);
    EXPECT_EQ(failed.text, "x");
    EXPECT_FALSE(failed.ok);
}

TEST_F(ConversionValues, SourcesChosenByFlags) {
    setenv("VORL_PUMP_TEST_VAR", "from-env", 1);
    struct Case {
        std::string tmpl;
        int32_t flags;
        std::string want;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"x-'NOSUCH'", 28, "x-", false},
        {"x-'NOSUCH'", 29, "x-NOSUCH", true},
        {"'charset'", 4, "us-ascii", true},
        {"'charset'", 16, "", false},
        {"'filename'", 4, "", false},
        {"'FILENAME'", 16, "sun.gif", true},
        {"'shared'", 20, "from-params", true},
        {"'shared'", 16, "from-dparams", true},
        {"'VORL_PUMP_TEST_VAR'", 2, "from-env", true},
        {"'VORL_PUMP_TEST_VAR'", 28, "", false},
        {"'size'", 18, "1024", true},
        {"a'NOSUCH'b'size'c", 16, "ab1024c", false},  // the scan goes on after a failure
    };
    for (const Case &c : cases) {
        const Result r = pump(c.tmpl, c.flags);
        EXPECT_EQ(r.text, c.want) << c.tmpl << " flags " << c.flags;
        EXPECT_EQ(r.ok, c.ok) << c.tmpl << " flags " << c.flags;
    }
    unsetenv("VORL_PUMP_TEST_VAR");
}

TEST_F(ConversionValues, BackslashQuotingAndNameBounds) {
    struct Case {
        std::string tmpl, want;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"it\\'s", "it's", true},             // a quoted symbol character is text
        {"a\\\\b", "a\\b", true},             // a quoted backslash
        {"'SUB\\TYPE'", "gif", true},         // quoting inside a name
        {"'odd\\'name'", "odd'name", true},   // a quoted symbol inside a name (literal flag)
        {"end\\", "end", true},               // a lone trailing backslash is dropped
        {"x/'SUBTYPE", "x/gif", true},        // a name runs to the end of the template
        {"''", "", true},                     // an empty name stands for itself (empty)
    };
    for (const Case &c : cases) {
        const Result r = pump(c.tmpl, 29);
        EXPECT_EQ(r.text, c.want) << c.tmpl;
        EXPECT_EQ(r.ok, c.ok) << c.tmpl;
    }
    // Another symbol character.
    EXPECT_EQ(pump("%TYPE%/%SUBTYPE% 'x'", 28, labels(), '%').text, "image/gif 'x'");
}

TEST_F(ConversionValues, ResultAndNamesStopAt252) {
    const Result r = pump(std::string(300, 'x') + "'TYPE'", 28);
    EXPECT_EQ(r.text, std::string(252, 'x'));
    EXPECT_TRUE(r.ok);
    PartLabels long_subject = labels();
    long_subject.subject = std::string(1000, 's');
    EXPECT_EQ(pump("'SUBJECT'tail", 28, long_subject).text, std::string(252, 's'));
    // The result may be the template itself.
    PartTexts t(labels());
    vstring same = vs("image/'SUBTYPE'");
    EXPECT_TRUE(mm_pumpvstring(&same, &same, nullptr, nullptr, '\'', 28, &t.type, &t.subtype, &t.subject,
                               &t.description, &t.language, &t.a1_format, &t.a1_function, &t.a1_type,
                               &t.disposition, &t.service, &t.tag));
    EXPECT_EQ(str(same), "image/gif");
}

TEST_F(ConversionValues, MappingCallsWithQuotedArguments) {
    add_table("CT-MAP", {{"gif", "image-gif$Y"}, {"png", "image-png"}, {"*", "other$T"}});
    struct Case {
        std::string tmpl;
        std::string subtype;
        std::string want;
        bool ok;
    };
    const std::vector<Case> cases = {
        // Inner apostrophes unquoted end the name: "CT-MAP:" has no argument.
        {"'CT-MAP:'SUBTYPE''", "gif", "SUBTYPE", false},
        {"'CT-MAP:\\'SUBTYPE\\''", "gif", "image-gif", true},
        {"x-'ct-map:\\'SUBTYPE\\''", "jpeg", "x-other", true},
        {"'CT-MAP:\\'SUBTYPE\\''", "png", "", false},          // answered without Y or T
        {"'CT-MAP:gif:ignored'", "png", "image-gif", true},     // a third part is ignored
        {"'NO-SUCH-MAP:gif'", "gif", "", false},
        {"':gif'", "gif", "", false},
        {"'CT-MAP:\\'NOSUCH\\''", "gif", "", false},           // the argument cannot expand
        {"'CT-MAP:\\'CT-MAP:gif\\''", "gif", "", false},       // no mapping call inside one
        {"'CT-MAP:\\'name\\''", "gif", "other", true},          // the argument sees the parameters
    };
    for (const Case &c : cases) {
        PartLabels p = labels();
        p.subtype = c.subtype;
        const Result r = pump(c.tmpl, 28, p);
        EXPECT_EQ(r.text, c.want) << c.tmpl;
        EXPECT_EQ(r.ok, c.ok) << c.tmpl;
    }
    // Without flag 8 the name goes to the other sources; ':' as the symbol
    // character never makes a mapping call.
    EXPECT_EQ(pump("'CT-MAP:gif'", 21).text, "CT-MAP:gif");
    EXPECT_EQ(pump(":CT-MAP'gif:", 29, labels(), ':').text, "CT-MAP'gif");
}

}  // namespace
}  // namespace vorl::test
