// initialize_test.cc - starting and ending the library on site-a: the
// configuration is loaded once per process, a failed start leaves the
// library unstarted for the next try, VORL_done lets a later start read the
// configuration again, and what each name form records of the caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "api/lifecycle_internal.h"
#include "support/testkit.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

void create(OS_MUTEX *) {}
int lock(OS_MUTEX *) { return 0; }
int unlock(OS_MUTEX *) { return 0; }
void destroy(OS_MUTEX *) {}

class Initialize : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        mm_environment = mm_environment_record{};
        main_configuration_ = vorl::test::read_file(inst_.table() + "/vorl.cnf");
    }
    void TearDown() override {
        if (vorl::has_state(vorl::mm)) VORL_done();
    }
    // site-a's option file with LOG_FORMAT=2 changed to 1.
    void change_log_format() {
        std::string options = vorl::test::read_file(inst_.table() + "/option.dat");
        const size_t at = options.find("LOG_FORMAT=2");
        ASSERT_NE(at, std::string::npos);
        options.replace(at, 12, "LOG_FORMAT=1");
        inst_.write_table("option.dat", options);
    }
    void remove_main_configuration() { unlink((inst_.table() + "/vorl.cnf").c_str()); }
    void put_back_main_configuration() { inst_.write_table("vorl.cnf", main_configuration_); }

    vorl::test::Installation inst_;
    std::string main_configuration_;
};

TEST_F(Initialize, TheConfigurationIsLoadedOncePerProcess) {
    ASSERT_EQ(VORL_initialize(0), VORL__OK) << vorl::test::str(mm_global_reply.rp_line);
    EXPECT_TRUE(vorl::has_state(vorl::mm));
    EXPECT_EQ(vorl::test::str(vorl::lfstr), "\n");
    EXPECT_EQ(os_environment.jacket_access, 0);
    ASSERT_EQ(mm_master_table->log_format, 2);
    change_log_format();
    EXPECT_EQ(VORL_initialize(0), VORL__OK);
    EXPECT_EQ(mm_master_table->log_format, 2) << "a changed option file is not seen";
    remove_main_configuration();
    EXPECT_EQ(VORL_initialize(5), VORL__OK) << "not read again";
    EXPECT_EQ(os_environment.jacket_access, 5) << "the underscore form stores the value as given";
    EXPECT_EQ(VORLinitialize(5), VORL__OK);
    EXPECT_EQ(os_environment.jacket_access, 1) << "the camel form stores 0 or 1";
    EXPECT_EQ(VORL_set_mutex(create, lock, unlock, destroy, nullptr), VORL__NO);
}

TEST_F(Initialize, AFailedStartIsTriedAgainAndDoneReadsAnew) {
    remove_main_configuration();
    const int32_t failed = VORL_initialize(0);
    EXPECT_FALSE(VORL_STATUS_IS_SUCCESS(failed)) << VORLerrorToText(failed);
    EXPECT_FALSE(vorl::has_state(vorl::mm));
    put_back_main_configuration();
    ASSERT_EQ(VORL_initialize(0), VORL__OK) << vorl::test::str(mm_global_reply.rp_line);

    ASSERT_EQ(VORL_done(), VORL__OK);
    EXPECT_FALSE(vorl::has_state(vorl::mm));
    change_log_format();
    remove_main_configuration();
    EXPECT_NE(VORLinitialize(0), VORL__OK) << "the configuration is read again";
    put_back_main_configuration();
    EXPECT_EQ(VORLinitialize(0), VORL__OK);
    EXPECT_EQ(mm_master_table->log_format, 1) << "and the changed option file with it";
    EXPECT_EQ(VORLdone(), VORL__OK);
}

// A compiled configuration image, once mapped, stays mapped after the end
// and is used as it is by the next start: neither the image file nor the
// text files are read again.
TEST_F(Initialize, AMappedImageStaysAfterDone) {
    const std::string image = inst_.root() + "/vorl.cnf.img";  // site-a's VORL_CONFIG_DATA
    ASSERT_TRUE(vorl::test::write_config_image(inst_.tailor_file(), image));
    ASSERT_EQ(VORL_initialize(0), VORL__OK) << vorl::test::str(mm_global_reply.rp_line);
    ASSERT_EQ(mm_environment.config_status, config_mapped) << "the image is mapped";
    ASSERT_EQ(VORL_done(), VORL__OK);
    change_log_format();
    remove_main_configuration();
    unlink(image.c_str());
    ASSERT_EQ(VORL_initialize(0), VORL__OK) << vorl::test::str(mm_global_reply.rp_line);
    EXPECT_EQ(mm_master_table->log_format, 2);
}

TEST_F(Initialize, DoneClearsWhatItEndsAndKeepsTheRest) {
    ASSERT_EQ(VORL_initialize(0), VORL__OK);
    vorl::add_state(vorl::qu | vorl::quc | vorl::log_ | vorl::opt_log);
    EXPECT_EQ(VORL_done(), VORL__OK);
    EXPECT_FALSE(vorl::has_state(vorl::mm));
    EXPECT_FALSE(vorl::has_state(vorl::qu));
    EXPECT_FALSE(vorl::has_state(vorl::log_));
    EXPECT_TRUE(vorl::has_state(vorl::quc | vorl::opt_log));
    EXPECT_EQ(VORL_set_mutex(create, lock, unlock, destroy, nullptr), VORL__OK) << "unstarted again";
}

}  // namespace
