// conversion_parts.h - hand-built MIME part descriptions and conversion
// entries for the tests of conversion matching and value templates.
//
// A part is its labels as counted strings, its two parameter lists (read
// from option text, so "[name=value]" lines make group headers) and its
// message_number.  Entries are built in the record layout: every text
// field -1 unless set, texts and lists stored with mm_put_pool_string in
// the main or the personal pool, lists as consecutive pool strings.
#ifndef VORL_TESTS_CONFIG_CONVERSION_PARTS_H
#define VORL_TESTS_CONFIG_CONVERSION_PARTS_H

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mapping_tables.h"
#include "vorl/config/conversion.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::test {

// An option list read from "NAME=value" and "[group]" lines.
class OptionList {
  public:
    OptionList() = default;
    explicit OptionList(std::vector<std::string> lines) : lines_(std::move(lines)) {
        next_ = 0;
        read_options_func(this, &OptionList::line, &list_, 0);
    }
    OptionList(const OptionList &) = delete;
    OptionList &operator=(const OptionList &) = delete;
    ~OptionList() { dispose_options(&list_); }
    option *get() { return list_; }
    option **ref() { return &list_; }

    // The value of name, or "<none>".
    std::string value(const std::string &name) {
        vstring n{}, v{};
        initstring(&n, name.data(), static_cast<int32_t>(name.size()));
        option *o = list_;
        if (o == nullptr || !get_option_string(&o, &n, &v)) return "<none>";
        return std::string(v.body, size_t(v.length));
    }
    // The live (named) records as "name=value" in list order.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (option *o = list_; o != nullptr; o = o->link) {
            if (o->optname.length <= 0) continue;
            const std::string name(o->optname.body, size_t(o->optname.length));
            out.push_back(name + "=" + value(name));
        }
        return out;
    }

  private:
    static rp_replyval line(void *self, bigvstring *out) {
        auto *me = static_cast<OptionList *>(self);
        if (me->next_ >= me->lines_.size()) return RP_EOF;
        const std::string &s = me->lines_[me->next_++];
        biginitstring(out, s.data(), static_cast<int32_t>(s.size()));
        return RP_OK;
    }
    std::vector<std::string> lines_;
    size_t next_ = 0;
    option *list_ = nullptr;
};

// A part description; a label set to "-" is absent (length -1).
struct PartLabels {
    std::string type = "text", subtype = "plain", disposition = "-";
    std::string subject = "-", description = "-", language = "-";
    std::string a1_format = "-", a1_function = "-", a1_type = "-";
    std::string service = "", tag = "";
};

template <typename S>
S counted(const std::string &s) {
    S v{};
    if (s == "-") {
        v.length = -1;
        return v;
    }
    v.length = static_cast<int32_t>(s.size());
    std::memcpy(v.body, s.data(), s.size());
    return v;
}

// The counted strings of one part description.
struct PartTexts {
    explicit PartTexts(const PartLabels &p)
        : type(counted<vstring>(p.type)), subtype(counted<vstring>(p.subtype)),
          disposition(counted<vstring>(p.disposition)), service(counted<vstring>(p.service)),
          tag(counted<vstring>(p.tag)), subject(counted<bigvstring>(p.subject)),
          description(counted<bigvstring>(p.description)), language(counted<bigvstring>(p.language)),
          a1_format(counted<bigvstring>(p.a1_format)), a1_function(counted<bigvstring>(p.a1_function)),
          a1_type(counted<bigvstring>(p.a1_type)) {}
    vstring type, subtype, disposition, service, tag;
    bigvstring subject, description, language, a1_format, a1_function, a1_type;
};

// A conversion entry under construction.
struct EntryBuilder {
    explicit EntryBuilder(bool personal_pool) : personal(personal_pool) {
        std::memset(&e, 0, sizeof e);
        for (int32_t *f = &e.in_type; f <= &e.mm_dummy28; ++f) *f = -1;
        e.fdl_override = e.original_header_file = e.override_header_file = 0;
        e.override_option_file = e.message_header_file = 0;
    }
    EntryBuilder &text(int32_t mm_conversion_type::*field, const std::string &value) {
        vstring v{};
        initstring(&v, value.data(), static_cast<int32_t>(value.size()));
        e.*field = mm_put_pool_string(&v, personal, FALSE);
        return *this;
    }
    EntryBuilder &number(int32_t mm_conversion_type::*field, int32_t value) {
        e.*field = value;
        return *this;
    }
    EntryBuilder &list(mm_conversion_multiples mm_conversion_type::*field, std::initializer_list<std::string> texts) {
        mm_conversion_multiples &l = e.*field;
        l.count = 0;
        for (const std::string &s : texts) {
            vstring v{};
            initstring(&v, s.data(), static_cast<int32_t>(s.size()));
            const int32_t at = mm_put_pool_string(&v, personal, TRUE);
            if (l.count++ == 0) l.first = at;
        }
        return *this;
    }
    bool personal;
    mm_conversion_type e;
};

// A master record with conversion tables built by hand (and, through the
// base fixture, mapping tables and the debug scratch stream).
class ConversionTables : public MappingTables {
  protected:
    void TearDown() override {
        free(m_->conversion);
        free(m_->personal_conversion);
        free(m_->personal_string_pool);
        m_->conversion = m_->personal_conversion = nullptr;
        m_->personal_string_pool = nullptr;
        MappingTables::TearDown();
    }
    EntryBuilder entry(bool personal = false) { return EntryBuilder(personal); }
    // Appends an entry to its table and returns its number there.
    int32_t add(const EntryBuilder &b) {
        mm_conversion_type **table = b.personal ? &m_->personal_conversion : &m_->conversion;
        int32_t *size = b.personal ? &m_->personal_conversion_size : &m_->conversion_size;
        int32_t *use = b.personal ? &m_->personal_conversion_use : &m_->conversion_use;
        void *array = *table;
        EXPECT_TRUE(mm_check_array_size(*use, MM_MAX_CONVERSIONS, 1, sizeof(mm_conversion_type), size, &array));
        *table = static_cast<mm_conversion_type *>(array);
        (*table)[(*use)++] = b.e;
        return *use;
    }

    // mm_find_conversion for a part description.
    int32_t find(const PartLabels &labels, int32_t actions, OptionList *params = nullptr,
                 OptionList *dparams = nullptr, std::vector<int32_t> position = {1, 0},
                 const std::string &src = "tcp_local", const std::string &dst = "l") {
        PartTexts t(labels);
        int32_t number[MM_MESSAGE_NUMBER_SIZE] = {};
        for (size_t i = 0; i < position.size() && i < MM_MESSAGE_NUMBER_SIZE; ++i) number[i] = position[i];
        char srcc[32] = {}, dstc[32] = {};
        std::memcpy(srcc, src.data(), std::min<size_t>(src.size(), 32));
        std::memcpy(dstc, dst.data(), std::min<size_t>(dst.size(), 32));
        return mm_find_conversion(&t.type, &t.subtype, &t.disposition, params ? params->get() : nullptr,
                                  dparams ? dparams->get() : nullptr, &t.subject, &t.description, &t.language,
                                  &t.a1_format, &t.a1_function, &t.a1_type, srcc, dstc, number, &t.service,
                                  &t.tag, actions);
    }
};

}  // namespace vorl::test

#endif
