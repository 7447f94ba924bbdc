// The user and group lookups, and the construction's fallback to user and group 0.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "config/users.h"
#include "config_fixture.h"

namespace {

// Takes a plain function pointer, so the lambdas passed in cannot capture anything. Only Exception
// is turned into text; anything else thrown reaches the test framework.
std::string errorText(void (*call)()) {
    try {
        call();
    } catch (const Exception& e) {
        return e.getMessage().cString();
    }
    return "(no error)";
}

// An id far above the ones a system hands out, for the "no entry" case.
constexpr int32_t kUnusedId = 2147000111;

}  // namespace

TEST(Users, LookupsBothWays) {
    // The name of id 0 is asked from the system instead of being assumed, then looked up again to
    // get back to 0.
    String root = userName(0);
    EXPECT_EQ(userId(root.cString()), 0);
    String group0 = groupName(0);
    EXPECT_EQ(groupId(group0.cString()), 0);

    // Checked only where the id really has no entry; the lookup then gives the number itself as
    // text instead of failing.
    if (getpwuid(kUnusedId) == nullptr) {
        EXPECT_STREQ(userName(kUnusedId).cString(), "2147000111");
    }
    if (getgrgid(kUnusedId) == nullptr) {
        EXPECT_STREQ(groupName(kUnusedId).cString(), "2147000111");
    }

    EXPECT_EQ(errorText([] { userId("no-such-user-lyr"); }), "unknown user: no-such-user-lyr");
    EXPECT_EQ(errorText([] { groupId("no-such-group-lyr"); }), "unknown group: no-such-group-lyr");
}

TEST_F(ConfigDirTest, MissingDefaultUserAndGroupFallBackToIdZero) {
    auto c = loadText("laser=on\n");
    // The settings name neither user nor group, so the default cdwriter applies. Either branch may
    // run, depending on the machine, and the group is judged separately from the user.
    if (getgrnam("cdwriter") == nullptr) {
        EXPECT_EQ(c->gid, 0);
        EXPECT_STREQ(c->group.cString(), groupName(0).cString());
    } else {
        EXPECT_EQ(c->gid, static_cast<int32_t>(getgrnam("cdwriter")->gr_gid));
    }
    if (getpwnam("cdwriter") == nullptr) {
        EXPECT_EQ(c->uid, 0);
        EXPECT_STREQ(c->user.cString(), userName(0).cString());
    } else {
        EXPECT_EQ(c->uid, static_cast<int32_t>(getpwnam("cdwriter")->pw_uid));
    }
}
