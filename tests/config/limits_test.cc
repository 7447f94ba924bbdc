// The limits file: classes, the default and anonymous classes, accounts, and
// the first refused line with its number.
#include "config/limits.h"

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/exception.h"

namespace {

// Wraps the text in a stream so that a test can give a limits file inline. An exception from the
// parser passes through to the caller, which the test of refused lines relies on.
AccountLimits read(const std::string& text) {
    std::istringstream in(text);
    return AccountLimits::read(in);
}

// Adjacent literals are joined, so the staff class is one line of the file: the literal ending in
// "spoolMB=700 " has no newline, and its last space keeps the mail setting a separate word.
const char kFile[] =
    "# limits of the office\n"
    "class staff copies=5 speed=8 media=cd,dvd+rw burnsPerDay=20 writers=1,3 spoolMB=700 "
    "mail=failed,done\n"
    "class students copies=1 media=cd   # one copy, CDs only\n"
    "class guests burnsPerDay=0\n"
    "\n"
    "default students\n"
    "anonymous guests\n"
    "account ann staff\n";

}  // namespace

TEST(AccountLimits, AccountsTheDefaultAndTheAnonymousClass) {
    const AccountLimits limits = read(kFile);
    const LimitClass* ann = limits.classOf("ann", false);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->name, "staff");
    EXPECT_EQ(ann->copies, 5);
    EXPECT_EQ(ann->speed, 8);
    // Media are held as numbers in a set: cd is 0 and dvd+rw is 4.
    EXPECT_EQ(ann->media, (std::set<int32_t>{0, 4}));
    EXPECT_EQ(ann->burnsPerDay, 20);
    // Writers are numbered from 1 in the file but kept as bits from 0: writers 1 and 3 set bits 0
    // and 2, which gives 0b101.
    EXPECT_EQ(ann->writers, 0b101u);
    EXPECT_EQ(ann->spoolMB, 700);
    EXPECT_EQ(ann->mail, mailEvent::kDone | mailEvent::kFailed);
    const LimitClass* bob = limits.classOf("bob", false);
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->name, "students");
    EXPECT_FALSE(bob->speed);  // not given: no limit
    EXPECT_FALSE(bob->burnsPerDay);
    // An anonymous client is in the anonymous class, whatever its user text.
    const LimitClass* guest = limits.classOf("ann", true);
    ASSERT_NE(guest, nullptr);
    EXPECT_EQ(guest->name, "guests");
    // A limit of 0 is a value of its own and differs from a limit that was not given, as for bob
    // above.
    EXPECT_EQ(guest->burnsPerDay, 0);

    // The description does not follow the order of the file: classes come sorted by name, so
    // guests is first though declared last, and mail=failed,done is printed as done,failed.
    EXPECT_EQ(limits.describe(),
              "class guests = burnsPerDay=0\n"
              "class staff = copies=5 speed=8 media=cd,dvd+rw burnsPerDay=20 writers=1,3 "
              "spoolMB=700 mail=done,failed\n"
              "class students = copies=1 media=cd\n"
              "default = students\n"
              "anonymous = guests\n"
              "account ann = staff\n");

    // Without a default or an anonymous class nobody else is limited.
    const AccountLimits few = read("class staff copies=2\naccount ann staff\n");
    // A null class is the answer for a client without limits, so callers must test for it.
    EXPECT_EQ(few.classOf("bob", false), nullptr);
    EXPECT_EQ(few.classOf("", true), nullptr);
}

TEST(AccountLimits, TheFirstRefusedLineIsReportedWithItsNumber) {
    const std::pair<const char*, const char*> cases[] = {
        {"class staff copies=x", "line 2: \"class staff copies=x\": invalid number x"},
        {"class staff copies=-1", "line 2: \"class staff copies=-1\": invalid number -1"},
        {"class staff speed=", "line 2: \"class staff speed=\": invalid number "},
        {"class staff media=cd,bluray",
         "line 2: \"class staff media=cd,bluray\": unknown medium bluray"},
        {"class staff writers=1,0", "line 2: \"class staff writers=1,0\": invalid writer 0"},
        {"class staff mail=sometimes",
         "line 2: \"class staff mail=sometimes\": unknown mail events sometimes"},
        {"class staff colour=red", "line 2: \"class staff colour=red\": unknown limit colour"},
        {"class", "line 2: \"class\": class needs a name"},
        {"class guests", "line 2: \"class guests\": class declared twice"},
        {"account ann nobody", "line 2: \"account ann nobody\": unknown class nobody"},
        {"default nobody", "line 2: \"default nobody\": unknown class nobody"},
        {"anonymous", "line 2: \"anonymous\": unknown line"},
        {"limit everything", "line 2: \"limit everything\": unknown line"},
    };
    for (const auto& [line, message] : cases) {
        try {
            read(std::string("class guests copies=1\n") + line + "\nclass later x=1\n");
            ADD_FAILURE() << line << " was taken";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.getMessage().cString(), message);
        }
    }
}
