// ldap_hash_test.cc - the LDAP attribute hash: the attribute lists of the
// option file entered with their roles, empty elements, duplicates, long
// names and the growth of a small table.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/option_file_fixture.h"

namespace vorl::test {
namespace {

// An expected name with the role that role_of must return; its place in a list, counted from 1, is
// the entry number expected for it.
struct Entered {
    const char *name;
    int role;
};

// The default lists in option order: names take the entries 1, 2, 3 ...
const Entered kDefaultAttributes[] = {
    {"mgrpDeliverTo", 0}, {"memberURL", 0},        {"UniqueMember", 1},       {"RFC822MailMember", 2},
    {"mgrpAddHeader", 3}, {"mgrpRemoveHeader", 4}, {"mailDeliveryOption", 5},
};

class LdapHash : public OptionFile {
  protected:
    // An empty table of size entries, as the option reader prepares it.
    void fresh_table(int32_t size) {
        // The arrays that are already there are freed first, so a test may call this at any point;
        // free accepts a null pointer.
        free(m_->ldap_hash);
        free(m_->ldap_reference);
        m_->ldap_hash_size = size;
        // The use count goes back to 0 together with the arrays, so the next name entered is
        // number 1 again.
        m_->ldap_hash_use = 0;
        m_->ldap_hash = static_cast<sy_tableentry *>(calloc(size_t(size), sizeof(sy_tableentry)));
        m_->ldap_reference = static_cast<int32_t *>(calloc(size_t(size), sizeof(int32_t)));
        sy_initialize(m_->ldap_hash, size, 0);
    }
    bool add(const std::string &names, int32_t role) {
        vstring v = vs(names);
        return mm_add_ldap_hash(&v, role) != 0;
    }
    // Comparing the use count with the list size catches surplus entries, which looking up the
    // expected names alone would not show.
    void expect_in_order(const std::vector<Entered> &names) {
        EXPECT_EQ(m_->ldap_hash_use, static_cast<int32_t>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            // Entry numbers start at 1, so a lookup that leaves this 0 untouched fails the
            // comparison below.
            int32_t entry = 0;
            EXPECT_EQ(role_of(names[i].name, &entry), names[i].role) << names[i].name;
            EXPECT_EQ(entry, static_cast<int32_t>(i + 1)) << names[i].name;
        }
    }
};

TEST_F(LdapHash, TheDefaultListsAreEnteredWithTheirRoles) {
    EXPECT_TRUE(mm_read_options_file());
    EXPECT_EQ(m_->ldap_hash_size, 64);
    expect_in_order({std::begin(kDefaultAttributes), std::end(kDefaultAttributes)});
    // Looked up without regard to case.
    EXPECT_EQ(role_of("UNIQUEMEMBER"), 1);
    EXPECT_EQ(role_of("maildeliveryoption"), 5);
}

TEST_F(LdapHash, GivenListsReplaceTheDefaults) {
    // Numbering runs on across the options: listA is 1, listB 2, dnA 3, and so on up to deliverA
    // with 7.
    write_options("LDAP_LIST_URL=listA,listB\nLDAP_LIST_DN=dnA\nLDAP_LIST_RFC822=mailA\n"
                  "LDAP_ADD_HEADER=addA\nLDAP_REMOVE_HEADER=removeA\nLDAP_DELIVERY_OPTION=deliverA\n");
    EXPECT_TRUE(mm_read_options_file());
    expect_in_order({{"listA", 0}, {"listB", 0}, {"dnA", 1}, {"mailA", 2}, {"addA", 3}, {"removeA", 4}, {"deliverA", 5}});
    EXPECT_EQ(role_of("memberURL"), -1);
}

TEST_F(LdapHash, EmptyElementsAreSkipped) {
    fresh_table(16);
    // The gap in the middle and the trailing comma use up no entry number: a is 1, b is 2, and c
    // from the next call is 3.
    EXPECT_TRUE(add("a,,b,", 2));
    EXPECT_TRUE(add(",c", 3));
    expect_in_order({{"a", 2}, {"b", 2}, {"c", 3}});
}

TEST_F(LdapHash, AnEmptyListEntersNothing) {
    fresh_table(16);
    EXPECT_TRUE(add("", 0));
    EXPECT_TRUE(add(",", 0));
    EXPECT_EQ(m_->ldap_hash_use, 0);
}

TEST_F(LdapHash, AnEmptyOptionValueEntersNoName) {
    // An empty value is not the same as a missing option: it takes the default away, so
    // UniqueMember moves up to entry 1.
    write_options("LDAP_LIST_URL=\n");
    EXPECT_TRUE(mm_read_options_file());
    EXPECT_EQ(role_of("memberURL"), -1);
    expect_in_order({{"UniqueMember", 1}, {"RFC822MailMember", 2}, {"mgrpAddHeader", 3}, {"mgrpRemoveHeader", 4},
                     {"mailDeliveryOption", 5}});
}

TEST_F(LdapHash, ANameInTwoOptionsIsADuplicateWhateverItsCase) {
    // The name differs only in case from the default mgrpDeliverTo, which is entered earlier with
    // role 0; the reply keeps the spelling of the second one.
    write_options("LDAP_REMOVE_HEADER=MGRPDELIVERTO\n");
    EXPECT_FALSE(mm_read_options_file());
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "Duplicate LDAP attribute: MGRPDELIVERTO");
    // The lists before it stay entered; the one after it is not reached.
    EXPECT_EQ(role_of("mgrpAddHeader"), 3);
    EXPECT_EQ(role_of("mailDeliveryOption"), -1);
}

TEST_F(LdapHash, ADuplicateWithinOneList) {
    fresh_table(16);
    EXPECT_FALSE(add("x,y,X", 1));
    EXPECT_EQ(reply_text(), "Duplicate LDAP attribute: X");
    // A failed call does not undo what it has entered: x and y stay, and only the X that collides
    // is left out.
    expect_in_order({{"x", 1}, {"y", 1}});
}

TEST_F(LdapHash, NamesOfMoreThan64CharactersAreRefused) {
    fresh_table(16);
    const std::string longest(64, 'a'), too_long(65, 'b');
    EXPECT_TRUE(add(longest, 4));
    EXPECT_FALSE(add(too_long, 4));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "LDAP attribute name is too long: " + too_long);
    expect_in_order({{longest.c_str(), 4}});
}

TEST_F(LdapHash, ASmallTableGrowsAndKeepsItsEntries) {
    write_options("LDAP_HASH_SIZE=2\n");
    EXPECT_TRUE(mm_read_options_file());
    // Seven names are entered, so a size above 7 means that at least one slot is still free after
    // the last of them.
    EXPECT_GT(m_->ldap_hash_size, 7);
    expect_in_order({std::begin(kDefaultAttributes), std::end(kDefaultAttributes)});
}

TEST_F(LdapHash, ATableOfOneEntryGrowsToo) {
    // With a single slot the growth has to work from the smallest possible size.
    write_options("LDAP_HASH_SIZE=1\n");
    EXPECT_TRUE(mm_read_options_file());
    expect_in_order({std::begin(kDefaultAttributes), std::end(kDefaultAttributes)});
}

TEST_F(LdapHash, AFullTableOfTheLargestSizeCannotGrow) {
    fresh_table(SY_MAX_TABLESIZE);
    // The count is set by hand and no names are entered; one slot below the size already counts as
    // full.
    m_->ldap_hash_use = SY_MAX_TABLESIZE - 1;
    EXPECT_FALSE(add("one_more", 0));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "Unable to expand LDAP hash table");
    EXPECT_EQ(m_->ldap_hash_size, SY_MAX_TABLESIZE);
}

TEST_F(LdapHash, ATooLargeSizeKeepsItsOwnErrorText) {
    write_options("LDAP_HASH_SIZE=40000\n");
    EXPECT_FALSE(mm_read_options_file());
    // The size is kept as read although no table is allocated for it, so the size alone does not
    // tell whether a table exists.
    EXPECT_EQ(m_->ldap_hash_size, 40000);
    EXPECT_EQ(reply_text(), "LDAP_HASH_SIZE exceeds maximum");
    EXPECT_EQ(m_->ldap_hash, nullptr);
}

}  // namespace
}  // namespace vorl::test
